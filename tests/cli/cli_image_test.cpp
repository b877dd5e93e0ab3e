// The run takes its image once: the real sarn-k7-update against a simulated mesh in a private
// network namespace, while the image file is changed at a known moment of the run (the units
// hold an acknowledgement until the test releases them). Every unit that completes an upload
// holds the run's bytes; an upload that would send other bytes stops before its last chunk and
// the report, the exit code and the simulator say so. Then the image's limits and its published
// checksum, which end the run before anything reaches the mesh.
#include "cli_program.h"

#include "qrx_tools/qrxv2/proto/common/crc32.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "support/unitsim_process.h"

#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

#include <filesystem>
#include <map>

namespace {

using test::checked_report;
using test::error_kind;
using test::FIRST_SSH_PORT;
using test::OWNER;
using test::PASSWORD;
using test::Program;
using test::run_program;

constexpr int CHUNK = 8156;
constexpr int IMAGE_SIZE = 5 * CHUNK + 100;
constexpr int CHUNKS = 6;
constexpr int UPGRADE_OPCODE = 0xC407;
const char* const HOLD_LINE = "fault: holding the answer to chunk";

enum class Change { rename_over, rewrite_in_place, truncate, grow, remove };
enum class Moment { before_first_upload, during_satellites, before_main_unit };

struct Row {
    Change change;
    Moment moment;
};

const char* name_of(Change c) {
    switch (c) {
        case Change::rename_over:
            return "rename_over";
        case Change::rewrite_in_place:
            return "rewrite_in_place";
        case Change::truncate:
            return "truncate";
        case Change::grow:
            return "grow";
        case Change::remove:
            return "remove";
    }
    return "";
}

const char* name_of(Moment m) {
    switch (m) {
        case Moment::before_first_upload:
            return "before_first_upload";
        case Moment::during_satellites:
            return "during_satellites";
        case Moment::before_main_unit:
            return "before_main_unit";
    }
    return "";
}

void PrintTo(const Row& row, std::ostream* os) {
    *os << name_of(row.change) << "_" << name_of(row.moment);
}

// A change that leaves the run's bytes readable through its handle (the path now names another
// file, or the file only grew) harms nobody; the others reach the uploads still to read.
bool harms_the_run(Change c) {
    return c == Change::rewrite_in_place || c == Change::truncate;
}

QByteArray other_bytes(int size) {
    QByteArray b = test::image_bytes(size);
    for (char& c : b) c = char(~c);
    return b;
}

bool write_file(const QString& path, const QByteArray& bytes, QIODevice::OpenMode mode) {
    QFile f(path);
    return f.open(mode) && f.write(bytes) == bytes.size();
}

// Makes the change; false when the system refused it (Windows, while the run holds the image).
bool apply(Change change, const QString& image, const QString& scratch) {
    switch (change) {
        case Change::rename_over: {  // a browser's finished download, or mv
            if (!write_file(scratch, other_bytes(IMAGE_SIZE), QIODevice::WriteOnly))
                return false;
            std::error_code error;
            std::filesystem::rename(scratch.toStdWString(), image.toStdWString(), error);
            return !error;
        }
        case Change::rewrite_in_place:  // cat new.bin > fw.bin
            return write_file(image, other_bytes(IMAGE_SIZE), QIODevice::WriteOnly);
        case Change::truncate:
            return QFile::resize(image, IMAGE_SIZE / 2);
        case Change::grow:
            return write_file(image, other_bytes(CHUNK), QIODevice::Append);
        case Change::remove:
            return QFile::remove(image);
    }
    return false;
}

// Windows keeps anyone from changing the file while the run holds it open.
#ifdef _WIN32
constexpr bool CHANGES_REFUSED_WHILE_HELD = true;
#else
constexpr bool CHANGES_REFUSED_WHILE_HELD = false;
#endif

class ImageChanged : public ::testing::TestWithParam<Row> {};

TEST_P(ImageChanged, EveryUnitHoldsTheRunsBytesOrNone) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    const Row row = GetParam();
    const QJsonObject upload_hold{{"chunk", 2}, {"opcode", UPGRADE_OPCODE}};
    QJsonObject main_faults;
    QJsonObject satellite_faults;
    int holds = 1;
    switch (row.moment) {
        case Moment::before_first_upload:  // the login's token request: the image is taken
            main_faults = {{"hold_after_chunk", 1}, {"times", 1}};
            break;
        case Moment::during_satellites:  // both satellites, two chunks into the image
            satellite_faults = {{"hold_after_chunk", upload_hold}};
            holds = 2;
            break;
        case Moment::before_main_unit:  // the satellites hold their last chunk's answer
            satellite_faults = {
                {"hold_after_chunk", QJsonObject{{"chunk", CHUNKS}, {"opcode", UPGRADE_OPCODE}}}};
            holds = 2;
            break;
    }
    const QStringList names{"main", "hall", "attic"};
    QList<QJsonObject> units;
    for (int i = 0; i < names.size(); ++i) {
        const bool main = i == 0;
        units << test::mesh_unit(names[i], main ? "master" : "slave", "K7", main ? "1.0" : "2.0",
                                 {{"ip", "127.0.0.1"},
                                  {"qrx_port", FIRST_SSH_PORT + i},
                                  {"owner_email", OWNER},
                                  {"password", PASSWORD},
                                  {"reboot_seconds", 1},
                                  {"faults", main ? main_faults : satellite_faults}});
    }
    test::UnitsimProcess mesh(test::mesh_of(units), test::on_the_discovery_port());
    mesh.start();

    test::TempDir dir;
    const QString image = dir.file(QStringLiteral("firmware.bin"));
    const QByteArray bytes = test::image_bytes(IMAGE_SIZE);
    ASSERT_TRUE(write_file(image, bytes, QIODevice::WriteOnly));

    bool changed = false;
    bool refused = false;
    test::RunOptions options{dir.file(QStringLiteral("data"))};
    options.while_waiting = [&] {
        if (changed || mesh.count_lines(HOLD_LINE) < holds)
            return;
        changed = true;
        refused = !apply(row.change, image, dir.file(QStringLiteral("new.bin")));
        for (const QString& name : names)
            write_file(QDir(mesh.state_dir()).filePath(name + QStringLiteral("/release")), {},
                       QIODevice::WriteOnly);
    };
    const Program run = run_program(
        {"update", image, "--email", OWNER, "--password-stdin", "--json", "--accept-new-units"},
        PASSWORD.toUtf8() + "\n", options);
    const std::string trace = run.err.toStdString() + mesh.output_lines().join('\n').toStdString();
    ASSERT_TRUE(changed) << trace;
    EXPECT_EQ(refused, CHANGES_REFUSED_WHILE_HELD) << trace;

    // Who takes the image: everyone when the change harms nothing; otherwise the units whose
    // upload was over before the change (the satellites, when it came before the main unit).
    std::map<QString, QString> expected;
    const bool harmful = harms_the_run(row.change) && !refused;
    for (const QString& name : names) expected[name] = "updated";
    if (harmful) {
        if (row.moment == Moment::before_main_unit) {
            expected["main"] = "failed";
        } else {
            expected = {{"main", "held_back"}, {"hall", "failed"}, {"attic", "failed"}};
        }
    }

    EXPECT_EQ(run.exit_code, harmful ? 1 : 0) << trace;
    const QJsonObject report = checked_report(run.out);
    EXPECT_EQ(report["image"]["crc32"].toString(),
              QStringLiteral("%1").arg(qrxv2::crc32(bytes), 8, 16, QLatin1Char('0')).toUpper());
    EXPECT_EQ(error_kind(report), harmful ? "image_changed" : "") << run.out.toStdString();
    if (harmful) {
        EXPECT_TRUE(report["error"]["message"].toString().contains(image)) << run.out.toStdString();
    }
    for (const QJsonValue& v : report["units"].toArray()) {
        const QJsonObject u = v.toObject();
        const QString name = names[u["port"].toInt() - FIRST_SSH_PORT];
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(u["outcome"].toString(), expected[name]) << run.out.toStdString();
        if (expected[name] == "failed") {
            EXPECT_EQ(u["error_kind"].toString(), "image_changed");
            EXPECT_EQ(u["attempts"].toInt(), 1);  // never tried again
        }
        // A unit holds the run's bytes, or nothing at all.
        QFile stored(QDir(mesh.state_dir()).filePath(name + QStringLiteral("/firmware.bin")));
        if (expected[name] == "updated") {
            ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
            EXPECT_EQ(stored.readAll(), bytes);
        } else {
            EXPECT_FALSE(stored.exists());
        }
    }
    // No unit was handed a whole image unlike the one announced: none refused one, and every
    // installed one has the run's CRC-32.
    const QString crc =
        QStringLiteral("crc32 %1").arg(qrxv2::crc32(bytes), 8, 16, QLatin1Char('0'));
    for (const QString& line : mesh.output_lines()) {
        EXPECT_FALSE(line.contains("upgrade refused")) << line.toStdString();
        if (line.contains("upgrade installed")) {
            EXPECT_TRUE(line.contains(crc, Qt::CaseInsensitive)) << line.toStdString();
        }
    }
    mesh.stop();
}

std::vector<Row> all_rows() {
    std::vector<Row> rows;
    for (Change c : {Change::rename_over, Change::rewrite_in_place, Change::truncate, Change::grow,
                     Change::remove})
        for (Moment m :
             {Moment::before_first_upload, Moment::during_satellites, Moment::before_main_unit})
            rows.push_back({c, m});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Moments, ImageChanged, ::testing::ValuesIn(all_rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(name_of(info.param.change)) + "_" +
                                    name_of(info.param.moment);
                         });

// A mesh whose units must never be asked anything.
struct QuietMesh {
    QuietMesh()
        : mesh(test::mesh_of({test::mesh_unit("main", "master", "K7", "1.0",
                                              {{"ip", "127.0.0.1"},
                                               {"qrx_port", FIRST_SSH_PORT},
                                               {"owner_email", OWNER},
                                               {"password", PASSWORD}})}),
               test::on_the_discovery_port()) {
        mesh.start();
    }
    // Nothing reached the unit: no datagram answered, no connection, no session.
    void expect_untouched() {
        for (const QString& line : mesh.output_lines()) {
            EXPECT_FALSE(line.contains("ssh connection") || line.contains("discovery query"))
                << line.toStdString();
        }
    }
    test::UnitsimProcess mesh;
};

TEST(ImageLimits, ASparseFiveGibibyteImageIsRefusedBeforeAnyDatagram) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    QuietMesh quiet;
    test::TempDir dir;
    const QString image = dir.file(QStringLiteral("huge.bin"));
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(5LL << 30));  // sparse: no block is written
    }
    const Program run = run_program(
        {"update", image, "--email", OWNER, "--password-stdin", "--json", "--accept-new-units"},
        PASSWORD.toUtf8() + "\n", dir.file(QStringLiteral("data")));
    EXPECT_EQ(run.exit_code, 64) << run.err.toStdString();
    const QJsonObject report = checked_report(run.out);
    EXPECT_EQ(error_kind(report), "image_unreadable");
    EXPECT_TRUE(report["error"]["message"].toString().contains("4294967295"))
        << run.out.toStdString();
    EXPECT_TRUE(report["units"].toArray().isEmpty());
    quiet.expect_untouched();
}

QString sha256_of(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The published checksum: IMAGE.sha256 beside the image, or --sha256. A dry run is enough
// where it matches (the check comes before the login); where it does not, nothing reaches the
// mesh.
TEST(PublishedChecksum, MatchGoesOnAndAnythingElseStopsBeforeTheLogin) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    QuietMesh quiet;
    const QByteArray bytes = test::image_bytes(3 * CHUNK);
    const QString right = sha256_of(bytes);
    const QString wrong = sha256_of("another image");
    struct Case {
        const char* name;
        QByteArray sha256_file;  // null: no file beside the image
        QStringList options;
        int exit_code;
        const char* kind;
        const char* message;  // a text the report's error holds
    };
    const Case cases[] = {
        {"file that matches", right.toUtf8() + "  fw.bin\n", {"--dry-run"}, 0, "", nullptr},
        {"file in binary mode, upper case, among others",
         wrong.toUtf8() + "  other.bin\n" + right.toUpper().toUtf8() + " *fw.bin\r\n",
         {"--dry-run"},
         0,
         "",
         nullptr},
        {"file that does not match",
         wrong.toUtf8() + "  fw.bin\n",
         {},
         65,
         "image_checksum_mismatch",
         "fw.bin.sha256"},
        {"malformed file", "not a checksum\n", {}, 65, "image_checksum_mismatch", "not a checksum"},
        {"--sha256 that matches, no file", {}, {"--dry-run", "--sha256", right}, 0, "", nullptr},
        {"--sha256 in upper case that matches, no file",
         {},
         {"--dry-run", "--sha256", right.toUpper()},
         0,
         "",
         nullptr},
        {"--sha256 that does not match, no file",
         {},
         {"--sha256", wrong},
         65,
         "image_checksum_mismatch",
         "--sha256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const QString image = dir.file(QStringLiteral("fw.bin"));
        ASSERT_TRUE(write_file(image, bytes, QIODevice::WriteOnly));
        if (!c.sha256_file.isNull()) {
            ASSERT_TRUE(write_file(image + ".sha256", c.sha256_file, QIODevice::WriteOnly));
        }
        const Program run =
            run_program(QStringList{"update", image, "--email", OWNER, "--password-stdin", "--json",
                                    "--accept-new-units"} +
                            c.options,
                        PASSWORD.toUtf8() + "\n", dir.file(QStringLiteral("data")));
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err.toStdString();
        const QJsonObject report = checked_report(run.out);
        EXPECT_EQ(error_kind(report), c.kind) << run.out.toStdString();
        EXPECT_EQ(report["image"]["sha256"].toString(), right);
        if (c.message) {
            EXPECT_TRUE(report["error"]["message"].toString().contains(c.message))
                << run.out.toStdString();
        }
    }
    // The mismatches never reached the mesh; the dry runs did (they log in and scan).
    int sessions = 0;
    for (const QString& line : quiet.mesh.output_lines())
        sessions += line.contains("login accepted");
    EXPECT_EQ(sessions, 4);
}

}  // namespace
