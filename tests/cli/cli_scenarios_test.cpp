// The real sarn-k7-update program against a simulated mesh, inside a private network namespace
// (the program broadcasts on the real discovery port): every outcome, every exit code, a retry
// that succeeds, a changed host key and its forget, and the password only ever on standard input.
#include "qrx_tools/qrxv2/proto/common/crc32.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "support/unitsim_process.h"

#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <map>
#include <optional>
#include <vector>

namespace {

const QString PASSWORD = QStringLiteral("mesh-secret-9f3e");
const QString OWNER = QStringLiteral("owner@example.com");
constexpr int FIRST_SSH_PORT = 10022;
// A whole run against a small mesh takes seconds; a hung program is stopped here.
constexpr int PROGRAM_TIME_LIMIT_MS = 90000;

struct Program {
    int exit_code = -1;
    QByteArray out;
    QByteArray err;
};

// Runs sarn-k7-update with `args`, standard input `input`, and its own data folder `data`.
Program run_program(const QStringList& args, const QByteArray& input, const QString& data) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), data);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(SARN_CLI_PATH), args);
    p.write(input);
    p.closeWriteChannel();
    Program r;
    if (!p.waitForFinished(PROGRAM_TIME_LIMIT_MS)) {
        p.kill();
        p.waitForFinished();
        r.err = "the program did not end in time\n";
    } else if (p.exitStatus() == QProcess::NormalExit) {
        r.exit_code = p.exitCode();
    }
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError() + r.err;
    // In the sanitizer builds the program reports its own faults here.
    EXPECT_FALSE(r.err.contains("Sanitizer") || r.err.contains("runtime error:"))
        << r.err.toStdString();
    return r;
}

QByteArray image_bytes(int size) {
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i) b[i] = char((i * 7919 + (i >> 9)) & 0xFF);
    return b;
}

// One unit of a scenario's mesh; its SSH port is FIRST_SSH_PORT + its index.
struct Unit {
    QString name;
    QString role = QStringLiteral("slave");
    QString model = QStringLiteral("K7");
    QString hw = QStringLiteral("2.0");
    QJsonObject faults = {};
    int reboot_seconds = 1;
};

// What the report must say of one unit.
struct Expect {
    QString outcome;
    int attempts = -1;  // -1: not checked; 0: the key is absent
    std::optional<int> error_code = std::nullopt;
    bool back = false;  // has "back_after_seconds"
};

struct Scenario {
    const char* name;
    std::vector<Unit> units;
    QStringList extra_args;
    int exit_code;
    std::map<QString, Expect> expect;  // by unit name
    QString message = {};              // a text standard error must hold
    bool stale_main_key = false;       // the store holds another key for the main unit
};

Unit main_unit(QJsonObject faults = {}) {
    Unit u{QStringLiteral("main"), QStringLiteral("master"), QStringLiteral("K7"),
           QStringLiteral("1.0")};
    u.faults = std::move(faults);
    return u;
}

Unit satellite(const QString& name, QJsonObject faults = {},
               const QString& model = QStringLiteral("K7")) {
    Unit u{name};
    u.faults = std::move(faults);
    u.model = model;
    return u;
}

// A well-formed ed25519 public key that no simulated unit has.
QByteArray foreign_key_line(int port) {
    QByteArray blob;
    const QByteArray type = "ssh-ed25519";
    auto put = [&](const QByteArray& field) {
        const quint32 n = quint32(field.size());
        blob += char(n >> 24);
        blob += char(n >> 16);
        blob += char(n >> 8);
        blob += char(n);
        blob += field;
    };
    put(type);
    put(QByteArray(32, '\x5a'));
    return "[127.0.0.1]:" + QByteArray::number(port) + " ssh-ed25519 " + blob.toBase64() + "\n";
}

QString md5_hex(const QString& text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

class CliScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(CliScenario, ReportsEveryUnitAndExitsWithItsCode) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    const Scenario& s = GetParam();

    QList<QJsonObject> described;
    std::map<int, QString> name_of_port;
    for (size_t i = 0; i < s.units.size(); ++i) {
        const Unit& u = s.units[i];
        const int port = FIRST_SSH_PORT + int(i);
        name_of_port[port] = u.name;
        described << test::mesh_unit(u.name, u.role, u.model, u.hw,
                                     {{"ip", "127.0.0.1"},
                                      {"qrx_port", port},
                                      {"owner_email", OWNER},
                                      {"password", PASSWORD},
                                      {"reboot_seconds", u.reboot_seconds},
                                      {"faults", u.faults}});
    }
    test::UnitsimOptions options;
    options.discovery_port = 20002;
    options.bind = QStringLiteral("0.0.0.0");
    test::UnitsimProcess mesh(test::mesh_of(described), options);
    mesh.start();

    test::TempDir dir;
    const QString data = dir.file(QStringLiteral("data"));
    const QString store =
        QDir(data).filePath(QStringLiteral("sarn-k7-update-assistant/known_hosts"));
    if (s.stale_main_key) {
        QDir().mkpath(QFileInfo(store).path());
        QFile f(store);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(foreign_key_line(FIRST_SSH_PORT));
    }
    const QString image = dir.file(QStringLiteral("firmware.bin"));
    const QByteArray bytes = image_bytes(3 * 8156 + 100);
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    const QStringList args =
        QStringList{"update", image, "--email", OWNER, "--password-stdin", "--json"} + s.extra_args;
    Program run = run_program(args, PASSWORD.toUtf8() + "\n", data);

    if (s.stale_main_key) {
        // Refused as changed, with the command that forgets the old key; then forgotten, and
        // the same update goes on as the scenario says.
        EXPECT_EQ(run.exit_code, 3) << run.err.toStdString();
        const QString forget =
            QStringLiteral("sarn-k7-update forget 127.0.0.1:%1").arg(FIRST_SSH_PORT);
        EXPECT_TRUE(QString::fromUtf8(run.err).contains(forget)) << run.err.toStdString();
        const Program forgotten =
            run_program({"forget", QStringLiteral("127.0.0.1:%1").arg(FIRST_SSH_PORT)}, {}, data);
        EXPECT_EQ(forgotten.exit_code, 0) << forgotten.err.toStdString();
        QFile kept(store);
        EXPECT_FALSE(kept.open(QIODevice::ReadOnly) &&
                     kept.readAll().contains(foreign_key_line(FIRST_SSH_PORT)));
        run = run_program(args, PASSWORD.toUtf8() + "\n", data);
    }

    const std::string trace = run.err.toStdString();
    EXPECT_EQ(run.exit_code, s.exit_code) << trace;
    if (!s.message.isEmpty()) {
        EXPECT_TRUE(QString::fromUtf8(run.err).contains(s.message)) << trace;
    }
    EXPECT_FALSE(run.out.contains(PASSWORD.toUtf8()) || run.err.contains(PASSWORD.toUtf8()));

    // Standard output is exactly one JSON document.
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(run.out, &parse);
    ASSERT_EQ(parse.error, QJsonParseError::NoError) << run.out.toStdString();
    const QJsonObject report = doc.object();
    EXPECT_EQ(report["image"]["size"].toInt(), bytes.size());
    EXPECT_EQ(report["image"]["crc32"].toString(),
              QStringLiteral("%1").arg(qrxv2::crc32(bytes), 8, 16, QLatin1Char('0')).toUpper());

    std::map<QString, QJsonObject> by_name;
    for (const QJsonValue& v : report["units"].toArray()) {
        const QJsonObject u = v.toObject();
        by_name[name_of_port[u["port"].toInt()]] = u;
    }
    EXPECT_EQ(by_name.size(), s.expect.size()) << run.out.toStdString();
    for (const auto& [name, want] : s.expect) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(by_name.count(name)) << run.out.toStdString();
        const QJsonObject& got = by_name[name];
        EXPECT_EQ(got["outcome"].toString(), want.outcome) << run.out.toStdString() << trace;
        if (want.attempts == 0) {
            EXPECT_FALSE(got.contains("attempts"));
        } else if (want.attempts > 0) {
            EXPECT_EQ(got["attempts"].toInt(), want.attempts);
        }
        if (want.error_code) {
            EXPECT_EQ(got["error_code"].toInt(-1), *want.error_code);
        }
        EXPECT_EQ(got.contains("back_after_seconds"), want.back);
        // A unit reported updated holds the image, byte for byte.
        QFile stored(QDir(mesh.state_dir()).filePath(name + QStringLiteral("/firmware.bin")));
        const bool holds = stored.open(QIODevice::ReadOnly) && stored.readAll() == bytes;
        const bool updated =
            want.outcome == QLatin1String("updated") || want.outcome == QLatin1String("not_back");
        EXPECT_EQ(holds, updated);
        if (updated) {
            EXPECT_EQ(got["bytes_sent"].toInt(), bytes.size());
        }
    }
    // With --parallel 1 no two uploads overlap.
    if (s.extra_args.contains(QStringLiteral("--parallel"))) {
        int running = 0;
        for (const QString& line : mesh.output_lines()) {
            if (line.contains(QStringLiteral("upgrade started"))) {
                EXPECT_EQ(++running, 1) << "two uploads at once";
            }
            if (line.contains(QStringLiteral("upgrade installed")))
                --running;
        }
    }
    mesh.stop();
}

const QJsonObject CLOSE_EVERY_TIME{{"close_after_chunk", 2}};
const QJsonObject CLOSE_ONCE{{"close_after_chunk", 2}, {"times", 1}};

const Scenario SCENARIOS[] = {
    {"every_unit_updated",
     {main_unit(), satellite("hall"), satellite("attic"), satellite("garage", {}, "K5")},
     {},
     0,
     {{"main", {"updated", 1, 0}},
      {"hall", {"updated", 1, 0}},
      {"attic", {"updated", 1, 0}},
      {"garage", {"not_updatable", 0}}}},
    {"one_at_a_time",
     {main_unit(), satellite("hall"), satellite("attic"), satellite("porch")},
     {"--parallel", "1"},
     0,
     {{"main", {"updated", 1}},
      {"hall", {"updated", 1}},
      {"attic", {"updated", 1}},
      {"porch", {"updated", 1}}}},
    {"a_retry_that_succeeds",
     {main_unit(), satellite("hall", CLOSE_ONCE)},
     {},
     0,
     {{"main", {"updated", 1}}, {"hall", {"updated", 2}}}},
    {"failed_satellite_holds_the_main_unit_back",
     {main_unit(), satellite("hall", CLOSE_EVERY_TIME), satellite("attic")},
     {"--retries", "1"},
     1,
     {{"main", {"held_back", 0}}, {"hall", {"failed", 2}}, {"attic", {"updated", 1}}}},
    {"refused_image_counts_as_finished",
     {main_unit(), satellite("hall", {{"upgrade_error", 12}})},
     {},
     1,
     {{"main", {"updated", 1}}, {"hall", {"refused", 1, 12}}}},
    {"refused_login_is_not_retried",
     {main_unit(), satellite("hall", {{"refuse_login", true}})},
     {"--retries", "3"},
     1,
     {{"main", {"held_back", 0}}, {"hall", {"failed", 1}}}},
    {"unit_not_back_in_time",
     {[] {
          // Away for longer than a discovery round, so the watch sees it gone.
          Unit u = main_unit();
          u.reboot_seconds = 2;
          return u;
      }(),
      [] {
          Unit u = satellite("hall");
          u.reboot_seconds = 60;
          return u;
      }()},
     {"--wait-reboot", "8"},
     1,
     {{"main", {"updated", 1, 0, true}}, {"hall", {"not_back", 1}}}},
    {"nothing_to_update",
     {[] {
          Unit u = main_unit();
          u.model = "K5";
          return u;
      }(),
      satellite("garage", {}, "K5")},
     {},
     2,
     {{"main", {"not_updatable", 0}}, {"garage", {"not_updatable", 0}}}},
    {"wrong_password",
     {main_unit({{"refuse_login", true}}), satellite("hall")},
     {},
     3,
     {},
     "refused the e-mail address or password"},
    {"not_the_owner",
     {[] {
          Unit u = main_unit();
          u.faults = {{"discovery_result", QJsonObject{{"owner", md5_hex("someone@example.com")}}}};
          return u;
      }(),
      satellite("hall")},
     {},
     3,
     {},
     "is not the owner"},
    {"changed_host_key_then_forgotten",
     {main_unit(), satellite("hall")},
     {},
     0,
     {{"main", {"updated", 1}}, {"hall", {"updated", 1}}},
     {},
     true},
    {"no_main_unit", {satellite("hall"), satellite("attic")}, {}, 4, {}, "No main unit answered"},
};

INSTANTIATE_TEST_SUITE_P(Mesh, CliScenario, ::testing::ValuesIn(SCENARIOS),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

// The scan lists every unit that answers, the main unit first, and tells which can be updated.
TEST(CliScan, ListsEveryUnitWithWhetherItIsUpdatable) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    test::TempDir dir;
    const Program none = run_program({"scan", "--timeout", "0.5"}, {}, dir.path());
    EXPECT_EQ(none.exit_code, 4) << none.err.toStdString();
    EXPECT_TRUE(none.err.contains("no unit answered")) << none.err.toStdString();

    QList<QJsonObject> units;
    const struct {
        const char* name;
        const char* role;
        const char* model;
        const char* hw;
        bool updatable;
    } rows[] = {{"hall", "slave", "K7", "3.0", true},
                {"garage", "slave", "K5", "1.0", false},
                {"main", "master", "K7", "2.0", true},
                {"old", "slave", "K7", "0.9", false}};
    for (int i = 0; i < 4; ++i) {
        units << test::mesh_unit(rows[i].name, rows[i].role, rows[i].model, rows[i].hw,
                                 {{"ip", "127.0.0.1"}, {"qrx_port", FIRST_SSH_PORT + i}});
    }
    test::UnitsimOptions options;
    options.discovery_port = 20002;
    options.bind = QStringLiteral("0.0.0.0");
    test::UnitsimProcess mesh(test::mesh_of(units), options);
    mesh.start();

    const Program scan = run_program({"scan", "--json"}, {}, dir.path());
    EXPECT_EQ(scan.exit_code, 0) << scan.err.toStdString();
    const QJsonArray listed = QJsonDocument::fromJson(scan.out).object()["units"].toArray();
    ASSERT_EQ(listed.size(), 4) << scan.out.toStdString();
    EXPECT_EQ(listed[0].toObject()["role"].toString(), "master") << "the main unit first";
    for (const QJsonValue& v : listed) {
        const QJsonObject u = v.toObject();
        const auto& row = rows[u["port"].toInt() - FIRST_SSH_PORT];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(u["address"].toString(), "127.0.0.1");
        EXPECT_EQ(u["role"].toString(), row.role);
        EXPECT_EQ(u["model"].toString(), row.model);
        EXPECT_EQ(u["hardware_version"].toString(), row.hw);
        EXPECT_EQ(u["updatable"].toBool(), row.updatable);
    }
    const Program table = run_program({"scan"}, {}, dir.path());
    EXPECT_EQ(table.exit_code, 0);
    EXPECT_EQ(table.out.count('\n'), 5)
        << table.out.toStdString();  // a heading and a line per unit
    mesh.stop();
}

// What is refused before the network is touched: each with exit code 64 and a message that says
// what to do, never with the password in it.
TEST(CliUsage, BadCommandLinesAreRefusedWithTheirReason) {
    test::TempDir dir;
    const QString image = dir.file(QStringLiteral("fw.bin"));
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("image");
    }
    struct Row {
        const char* name;
        QStringList args;
        QByteArray input;
        const char* message;
    };
    const Row rows[] = {
        {"no command", {}, {}, "no command given"},
        {"unknown command", {"upgrade"}, {}, "unknown command \"upgrade\""},
        {"no e-mail", {"update", image, "--password-stdin"}, "x\n", "needs --email"},
        {"password on the command line",
         {"update", image, "--email", OWNER, "--password", PASSWORD},
         {},
         "never taken from the command line"},
        {"password as an option value",
         {"update", image, "--email", OWNER, "--password=" + PASSWORD},
         {},
         "never taken from the command line"},
        {"missing image",
         {"update", dir.file("none.bin"), "--email", OWNER, "--password-stdin"},
         "x\n",
         "does not exist"},
        {"image is a folder",
         {"update", dir.path(), "--email", OWNER, "--password-stdin"},
         "x\n",
         "is not a regular file"},
        {"no terminal to ask on",
         {"update", image, "--email", OWNER},
         PASSWORD.toUtf8() + "\n",
         "--password-stdin"},
        {"empty standard input",
         {"update", image, "--email", OWNER, "--password-stdin"},
         {},
         "standard input is empty"},
        {"negative retries",
         {"update", image, "--email", OWNER, "--retries", "-1"},
         {},
         "--retries takes a whole number"},
        {"zero parallel",
         {"update", image, "--email", OWNER, "--parallel", "0"},
         {},
         "--parallel takes a whole number"},
        {"option of another command", {"scan", "--email", OWNER}, {}, "unknown option --email"},
        {"forget without a port number", {"forget", "127.0.0.1:x"}, {}, "takes a whole number"},
        {"forget a name", {"forget", "unit.home.arpa"}, {}, "IPv4 address"},
    };
    for (const Row& row : rows) {
        const Program r = run_program(row.args, row.input, dir.file("data"));
        EXPECT_EQ(r.exit_code, 64) << row.name << ": " << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(row.message)) << row.name << ": " << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << row.name;
        EXPECT_FALSE(r.err.contains(PASSWORD.toUtf8())) << row.name;
    }
}

TEST(CliUsage, HelpDocumentsEveryCommandAndExitCode) {
    test::TempDir dir;
    const Program help = run_program({"--help"}, {}, dir.path());
    EXPECT_EQ(help.exit_code, 0);
    for (const char* text :
         {"scan [--json] [--timeout SECONDS]", "--password-stdin", "--retries N", "--parallel N",
          "--wait-reboot SECONDS", "forget HOST[:PORT]", "not_back", "held_back", "\n  0 ",
          "\n  1 ", "\n  2 ", "\n  3 ", "\n  4 ", "\n  64 "})
        EXPECT_TRUE(help.out.contains(text)) << text;
    const Program version = run_program({"--version"}, {}, dir.path());
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_TRUE(version.out.startsWith("sarn-k7-update ")) << version.out.toStdString();
}

}  // namespace
