// The user's walk through the real assistant, against the simulated mesh, in a private network
// and on a private X server: every page reached by typing and clicking, every unit's stored image
// compared with the chosen one, and the console of the real program read back.
#include "program_run.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "support/unitsim_process.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSize>

namespace {

const QString DEMO_SCRIPT = QStringLiteral(SARN_SOURCE_DIR "/scripts/demo.sh");
const QString DEMO_MESH = QStringLiteral(SARN_SOURCE_DIR "/src/unitsim/meshes/demo.json");
const QString WALK = QStringLiteral(SARN_WALK_PATH);
const QString ASSISTANT = QStringLiteral(SARN_ASSISTANT_EXECUTABLE);
const QString QUICK_TICKER_ASSISTANT = QStringLiteral(SARN_QUICK_TICKER_ASSISTANT);
const QString UNITSIM = QStringLiteral(SARN_UNITSIM_PATH);

const QSize LOGIN_WINDOW(460, 424);
const QSize WIZARD_WINDOW(700, 464);

// Pages on screen until the user acts, which every walk to the notice must photograph; the
// progress pages may pass too quickly for the camera on a loaded machine and are then listed as
// missed instead.
const QStringList LASTING_PAGES{QStringLiteral("login"),      QStringLiteral("scan"),
                                QStringLiteral("scan-found"), QStringLiteral("import"),
                                QStringLiteral("update"),     QStringLiteral("update-reboot")};
const QStringList BRIEF_PAGES{QStringLiteral("scan-progress"), QStringLiteral("import-progress"),
                              QStringLiteral("update-progress")};

struct Walked {
    e2e::ProgramRun run;
    QJsonObject report;
    QStringList console;  // the assistant's console lines
};

Walked read_walk(e2e::ProgramRun run, const QString& out_dir) {
    Walked walked{std::move(run), {}, {}};
    QFile report(QDir(out_dir).filePath(QStringLiteral("report.json")));
    if (report.open(QIODevice::ReadOnly))
        walked.report = QJsonDocument::fromJson(report.readAll()).object();
    QFile console(QDir(out_dir).filePath(QStringLiteral("assistant.log")));
    if (console.open(QIODevice::ReadOnly))
        walked.console = QString::fromUtf8(console.readAll()).split(QLatin1Char('\n'));
    return walked;
}

Walked walk(const QString& assistant, const QString& mesh, const QString& out_dir,
            const QStringList& more = {}) {
    QStringList arguments{QStringLiteral("--assistant"), assistant, QStringLiteral("--unitsim"),
                          UNITSIM, QStringLiteral("--mesh"), mesh, QStringLiteral("--out"), out_dir,
                          QStringLiteral("--image-size"),
                          // a few MiB and not a whole number of upload chunks
                          QString::number(3 * 1024 * 1024 + 321)};
    return read_walk(e2e::run_program(WALK, arguments + more), out_dir);
}

QJsonObject unit_row(const QJsonObject& report, const QString& name) {
    for (const QJsonValue& unit : report.value(QStringLiteral("units")).toArray()) {
        if (unit.toObject().value(QStringLiteral("name")).toString() == name)
            return unit.toObject();
    }
    return {};
}

int count_starting(const QStringList& lines, const QString& start) {
    int n = 0;
    for (const QString& line : lines) n += line.startsWith(start) ? 1 : 0;
    return n;
}

QMap<QString, QString> screenshots_by_page(const QJsonObject& report) {
    QMap<QString, QString> files;
    for (const QJsonValue& shot : report.value(QStringLiteral("screenshots")).toArray()) {
        files.insert(shot.toObject().value(QStringLiteral("page")).toString(),
                     shot.toObject().value(QStringLiteral("file")).toString());
    }
    return files;
}

// Every page of the walk is on file as a picture of the window's size, or was too brief.
void expect_pages_photographed(const QJsonObject& report, const QStringList& lasting) {
    const QMap<QString, QString> files = screenshots_by_page(report);
    const QStringList missed =
        report.value(QStringLiteral("missed_pages")).toVariant().toStringList();
    for (const QString& page : lasting) {
        SCOPED_TRACE(page.toStdString());
        ASSERT_TRUE(files.contains(page));
        const QImage picture(files.value(page));
        EXPECT_EQ(picture.size(),
                  page.startsWith(QLatin1String("login")) ? LOGIN_WINDOW : WIZARD_WINDOW);
    }
    for (const QString& page : BRIEF_PAGES) {
        SCOPED_TRACE(page.toStdString());
        if (files.contains(page))
            EXPECT_EQ(QImage(files.value(page)).size(), WIZARD_WINDOW);
        else
            EXPECT_TRUE(missed.contains(page));
    }
}

struct ExpectedUnit {
    const char* name;
    bool updated;
};

void expect_units(const QJsonObject& report, std::initializer_list<ExpectedUnit> units) {
    const QJsonObject image = report.value(QStringLiteral("image")).toObject();
    for (const ExpectedUnit& expected : units) {
        SCOPED_TRACE(expected.name);
        const QJsonObject row = unit_row(report, QString::fromLatin1(expected.name));
        ASSERT_FALSE(row.isEmpty());
        EXPECT_EQ(row.value(QStringLiteral("updated")).toBool(), expected.updated);
        EXPECT_EQ(row.value(QStringLiteral("identical")).toBool(), expected.updated);
        if (expected.updated) {
            EXPECT_EQ(row.value(QStringLiteral("outcome")).toString(), QStringLiteral("installed"));
            EXPECT_EQ(row.value(QStringLiteral("stored_size")),
                      image.value(QStringLiteral("size")));
            EXPECT_EQ(row.value(QStringLiteral("stored_crc32")),
                      image.value(QStringLiteral("crc32")));
        } else {
            // A fresh mesh: whatever was not updated stores no image at all.
            EXPECT_FALSE(row.contains(QStringLiteral("stored_size")));
        }
    }
}

// The owner's password as the demo mesh gives it to its units.
QString demo_password() {
    QFile mesh(DEMO_MESH);
    if (!mesh.open(QIODevice::ReadOnly))
        return {};
    const QJsonArray units =
        QJsonDocument::fromJson(mesh.readAll()).object().value("units").toArray();
    return units.first().toObject().value(QStringLiteral("password")).toString();
}

// Everything the assistant wrote: its console (both streams) and every file under the home,
// data, configuration, cache and working folders the walk gave it. The password it was typed
// appears in none of them.
void expect_password_written_nowhere(const QString& out_dir, const QString& password) {
    ASSERT_FALSE(password.isEmpty());
    const QByteArray secret = password.toUtf8();
    QStringList files{QDir(out_dir).filePath(QStringLiteral("assistant.log"))};
    QDirIterator it(QDir(out_dir).filePath(QStringLiteral("home")),
                    QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) files << it.next();
    int read = 0;
    for (const QString& path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;  // a socket or a pipe in the runtime folder
        ++read;
        EXPECT_FALSE(file.readAll().contains(secret))
            << "the password is in " << path.toStdString();
    }
    EXPECT_GE(read, 2) << "the console and the host-key store at least";
}

}  // namespace

// ./run demo --headless, as a new user starts it: the demo mesh, the real program, the restart.
TEST(DemoWalk, UpdatesEveryK7UnitAndUpdateAgainReopensTheLoginWindow) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    test::TempDir dir;
    const QString out = dir.file(QStringLiteral("walk"));
    const Walked walked =
        read_walk(e2e::run_program(QStringLiteral("bash"),
                                   {DEMO_SCRIPT, QStringLiteral("1"), ASSISTANT, UNITSIM, out}),
                  out);
    const std::string output = walked.run.output.toStdString();
    ASSERT_EQ(walked.run.exit_code, 0) << output;
    EXPECT_TRUE(walked.run.output.contains(QStringLiteral("owner account owner@example.com")))
        << output;
    EXPECT_TRUE(walked.report.value(QStringLiteral("as_expected")).toBool()) << output;

    expect_units(walked.report,
                 {{"main", true}, {"hall", true}, {"attic", true}, {"garage", false}});
    expect_pages_photographed(walked.report,
                              LASTING_PAGES + QStringList{QStringLiteral("login-again")});

    // The real program's own account of the run: both satellites, then the main unit, then
    // the restart.
    EXPECT_EQ(count_starting(walked.console, QStringLiteral("update ip start : 127.0.0.1")), 3);
    EXPECT_EQ(
        count_starting(walked.console, QStringLiteral("update ip finish : 127.0.0.1  time: ")), 3);
    EXPECT_EQ(walked.console.count(QStringLiteral("start update fap")), 1);
    EXPECT_EQ(walked.console.count(QStringLiteral("Please upgrade again")), 1);
    EXPECT_TRUE(walked.report.value(QStringLiteral("restarted_to_login")).toBool());
    expect_password_written_nowhere(out, demo_password());
}

// The same walk by the keyboard alone: Tab, Space and typing, no pointer at all. Every page where
// the walk acts shows the focus ring (the walk counts its pixels), and every unit is updated.
TEST(KeyboardOnlyWalk, UpdatesEveryK7UnitAndShowsTheFocusOnEveryPage) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    test::TempDir dir;
    const QString out = dir.file(QStringLiteral("walk"));
    const Walked walked = walk(ASSISTANT, DEMO_MESH, out,
                               {QStringLiteral("--keyboard"), QStringLiteral("--restart")});
    const std::string output = walked.run.output.toStdString();
    ASSERT_EQ(walked.run.exit_code, 0) << output;
    EXPECT_TRUE(walked.report.value(QStringLiteral("as_expected")).toBool()) << output;
    expect_units(walked.report,
                 {{"main", true}, {"hall", true}, {"attic", true}, {"garage", false}});
    EXPECT_TRUE(walked.report.value(QStringLiteral("restarted_to_login")).toBool());

    // A 2 px ring around the smallest widget that takes the focus has at least 160 pixels.
    const QJsonObject rings = walked.report.value(QStringLiteral("focus_ring_pixels")).toObject();
    for (const QString& page : LASTING_PAGES) {
        SCOPED_TRACE(page.toStdString());
        EXPECT_GE(rings.value(page).toInt(), 160);
    }
    expect_password_written_nowhere(out, demo_password());
}

// A satellite whose management service never answers: the others get the image, the main unit
// waits for it in vain, the notice comes at the run's 200-second limit (on a quick clock here)
// and the walk's report names the silent unit.
TEST(SilentSatelliteWalk, TheReportNamesItAndTheMainUnitIsLeftAlone) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    test::TempDir dir;
    const QString out = dir.file(QStringLiteral("walk"));
    const Walked walked = walk(QUICK_TICKER_ASSISTANT, DEMO_MESH, out,
                               {QStringLiteral("--silent-unit"), QStringLiteral("hall")});
    const std::string output = walked.run.output.toStdString();
    ASSERT_EQ(walked.run.exit_code, 0) << output;
    EXPECT_TRUE(walked.run.output.contains(
        QStringLiteral("not updated: main at 127.0.0.1:10022 (last upload: idle), hall at "
                       "127.0.0.1:10023 (last upload: idle, never answered)")))
        << output;
    EXPECT_TRUE(walked.report.value(QStringLiteral("reached_reboot_notice")).toBool());

    expect_units(walked.report,
                 {{"main", false}, {"hall", false}, {"attic", true}, {"garage", false}});
    expect_pages_photographed(walked.report, LASTING_PAGES);

    EXPECT_EQ(count_starting(walked.console, QStringLiteral("update ip start : ")), 2);
    EXPECT_EQ(count_starting(walked.console, QStringLiteral("update ip finish : ")), 1);
    EXPECT_EQ(walked.console.count(QStringLiteral("start update fap")), 0);
    expect_password_written_nowhere(out, demo_password());
}

// A mesh whose owner's main unit is of another model and no K7 answers: a walk of it ends at the
// scan, on "Scan Again".
QString write_k5_only_mesh(const test::TempDir& dir) {
    const QString mesh_path = dir.file(QStringLiteral("k5-only.json"));
    const QJsonObject account{{QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                              {QStringLiteral("qrx_port"), 10122},
                              {QStringLiteral("owner_email"), QStringLiteral("k5@example.com")},
                              {QStringLiteral("password"), QStringLiteral("k5-password")}};
    QFile mesh(mesh_path);
    EXPECT_TRUE(mesh.open(QIODevice::WriteOnly));
    mesh.write(QJsonDocument(test::mesh_of({test::mesh_unit(
                                 QStringLiteral("main"), QStringLiteral("master"),
                                 QStringLiteral("K5"), QStringLiteral("1.0"), account)}))
                   .toJson());
    mesh.close();
    return mesh_path;
}

// The owner's main unit is of another model and no K7 answers: the scan ends on "Scan Again".
TEST(NothingToUpdateWalk, TheScanEndsOnTheScanAgainPage) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    test::TempDir dir;
    const QString mesh_path = write_k5_only_mesh(dir);

    const QString out = dir.file(QStringLiteral("walk"));
    const Walked walked = walk(ASSISTANT, mesh_path, out);
    const std::string output = walked.run.output.toStdString();
    ASSERT_EQ(walked.run.exit_code, 0) << output;
    EXPECT_TRUE(walked.run.output.contains(QStringLiteral("the scan found no unit to update")))
        << output;
    const QMap<QString, QString> files = screenshots_by_page(walked.report);
    ASSERT_TRUE(files.contains(QStringLiteral("scan-again"))) << output;
    EXPECT_EQ(QImage(files.value(QStringLiteral("scan-again"))).size(), WIZARD_WINDOW);
    EXPECT_FALSE(files.contains(QStringLiteral("scan-found")));
    EXPECT_FALSE(walked.report.value(QStringLiteral("reached_reboot_notice")).toBool());
    expect_units(walked.report, {{"main", false}});
}

// The README's command to walk one's own mesh, as written (relative paths, from the folder that
// holds build/), with the mesh and output folder it names and without its optional part: the walk
// starts the programs it names and ends at the scan of that mesh.
TEST(ReadmeWalk, TheCommandAsWrittenWalks) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    QFile readme(QStringLiteral(SARN_SOURCE_DIR "/README.md"));
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(readme.readAll());
    const int start = text.indexOf(QStringLiteral("build/tests/e2e/walk/sarn-k7-walk "));
    ASSERT_GE(start, 0);
    QString command = text.mid(start, text.indexOf(QStringLiteral("```"), start) - start);
    command.replace(QStringLiteral("\\\n"), QStringLiteral(" "));
    command.remove(QRegularExpression(QStringLiteral("\\[[^]]*\\]")));
    ASSERT_TRUE(command.contains(QStringLiteral("--mesh my-mesh.json")) &&
                command.contains(QStringLiteral("--out /tmp/my-walk")))
        << command.toStdString();

    test::TempDir dir;
    // The folder the command is typed in: its build/ is this build.
    const QString top = dir.file(QStringLiteral("checkout"));
    ASSERT_TRUE(QDir().mkpath(top));
    ASSERT_TRUE(QFile::link(QStringLiteral(SARN_BINARY_DIR), top + QStringLiteral("/build")));
    ASSERT_TRUE(QFile::copy(write_k5_only_mesh(dir), top + QStringLiteral("/my-mesh.json")));
    const QString out = dir.file(QStringLiteral("my-walk"));
    command.replace(QStringLiteral("/tmp/my-walk"), out);
    const e2e::ProgramRun run = e2e::run_program(
        QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("cd \"$1\" && ") + command,
                                 QStringLiteral("walk"), top});
    const std::string output = command.toStdString() + "\n" + run.output.toStdString();
    EXPECT_EQ(run.exit_code, 0) << output;
    EXPECT_TRUE(run.output.contains(QStringLiteral("the scan found no unit to update"))) << output;
    EXPECT_FALSE(run.output.contains(QStringLiteral("No such file"))) << output;
}

// A walk it cannot make says why and ends, before or after its X server is up.
TEST(WalkCommandLine, RefusesWhatItCannotWalkWithAClearMessage) {
#ifndef __linux__
    GTEST_SKIP() << "the walk needs Xvfb and xdotool";
#endif
    test::TempDir dir;
    const QString out = dir.file(QStringLiteral("walk"));
    const QString not_json = dir.file(QStringLiteral("not-json.json"));
    QFile file(not_json);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("units: none");
    file.close();
    const QStringList common{QStringLiteral("--assistant"), ASSISTANT,
                             QStringLiteral("--unitsim"),   UNITSIM,
                             QStringLiteral("--out"),       out};
    struct Row {
        const char* name;
        QStringList arguments;
        int exit_code;
        QString message;
    };
    const Row rows[] = {
        {"no mesh", common, 2, QStringLiteral("--mesh is required")},
        {"unknown option", common + QStringList{QStringLiteral("--fast")}, 2,
         QStringLiteral("unknown argument --fast")},
        {"bad image size",
         common + QStringList{QStringLiteral("--mesh"), DEMO_MESH, QStringLiteral("--image-size"),
                              QStringLiteral("-5")},
         2, QStringLiteral("--image-size: not a positive number of bytes")},
        {"unknown silent unit",
         common + QStringList{QStringLiteral("--mesh"), DEMO_MESH, QStringLiteral("--silent-unit"),
                              QStringLiteral("cellar")},
         1, QStringLiteral("no unit named cellar")},
        {"mesh not JSON", common + QStringList{QStringLiteral("--mesh"), not_json}, 1,
         QStringLiteral("is not {\"units\": [...]}")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const e2e::ProgramRun run =
            e2e::run_program(WALK, row.arguments, QProcessEnvironment::systemEnvironment(), 120000);
        EXPECT_EQ(run.exit_code, row.exit_code) << run.output.toStdString();
        EXPECT_TRUE(run.output.contains(row.message)) << run.output.toStdString();
    }
}
