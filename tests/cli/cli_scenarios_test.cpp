// The real sarn-k7-update program against a simulated mesh, inside a private network namespace
// (the program broadcasts on the real discovery port): every outcome, every exit code, a retry
// that succeeds, a changed host key and its forget, the password only ever on standard input,
// Ctrl-C in the middle of an update, and every report checked against the report's JSON Schema.
#include "cli_program.h"

#include "qrx_tools/qrxv2/proto/common/crc32.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "support/unitsim_process.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSet>
#include <QThread>

// A closed pipe and signals are POSIX matters: those tests are built on Linux only (the
// program's own Windows console handling is the platform file's).
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <map>
#include <memory>
#include <optional>
#include <vector>

#ifndef _WIN32
// POSIX leaves it to the program to declare this variable. The closed-pipe test reads it to hand
// its own environment on to the program it spawns.
extern char** environ;
#endif

namespace {

using test::checked_report;
using test::error_kind;
using test::FIRST_SSH_PORT;
using test::foreign_key_line;
using test::image_bytes;
using test::md5_hex;
using test::OWNER;
using test::PASSWORD;
using test::Program;
using test::run_program;
using test::RunOptions;

// One unit of a scenario's mesh; its SSH port is FIRST_SSH_PORT + its index.
struct Unit {
    QString name;
    // The defaults describe a satellite that can be updated, so a scenario spells out just what
    // differs from that.
    QString role = QStringLiteral("slave");
    QString model = QStringLiteral("K7");
    QString hw = QStringLiteral("2.0");
    // Handed to the simulator as it stands, under the unit's "faults" key; an empty object leaves
    // the unit without faults.
    QJsonObject faults = {};
    int reboot_seconds = 1;
};

// What the report must say of one unit.
struct Expect {
    // Compared as text with the report's "outcome", so it must be the report's own word, such as
    // "held_back" or "not_back".
    QString outcome;
    int attempts = -1;  // -1: not checked; 0: the key is absent
    // Left empty, the code is not checked; 0 is a real expectation, that the unit answered and
    // accepted the image.
    std::optional<int> error_code = std::nullopt;
    bool back = false;  // has "back_after_seconds"
};

// The rows of SCENARIOS fill these members by position, so their order is part of each row. A new
// member belongs at the end with a default value, or the existing rows shift.
struct Scenario {
    const char* name;
    std::vector<Unit> units;
    QStringList extra_args;
    int exit_code;
    // An empty map is an expectation too: the report must then list no unit at all, as when the
    // login is refused before a plan exists.
    std::map<QString, Expect> expect;  // by unit name
    QString message = {};              // a text standard error must hold
    bool stale_main_key = false;       // the store holds another key for the main unit
    QString error_kind = {};           // the report's error kind; empty: "error" is null
    QString discovery_noise = {};      // a datagram that is not a reply comes before the replies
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

// GoogleTest finds this function through the type's namespace and uses it to name the parameter in
// a failure; without it the struct would be printed as raw bytes.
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
    const test::UnitsimOptions options = test::on_the_discovery_port();
    QJsonObject mesh_file = test::mesh_of(described);
    if (!s.discovery_noise.isEmpty())
        mesh_file.insert("discovery_noise", s.discovery_noise);
    test::UnitsimProcess mesh(mesh_file, options);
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

    const QStringList args = QStringList{"update",           image,    "--email",           OWNER,
                                         "--password-stdin", "--json", "--accept-new-units"} +
                             s.extra_args;
    Program run = run_program(args, PASSWORD.toUtf8() + "\n", data);

    if (s.stale_main_key) {
        // Refused as changed, with the command that forgets the old key; then forgotten, and
        // the same update goes on as the scenario says.
        EXPECT_EQ(run.exit_code, 3) << run.err.toStdString();
        EXPECT_EQ(error_kind(checked_report(run.out)), "host_key_changed");
        // The entry as the store names it, quoted for the shell, and said once.
        const QString forget =
            QStringLiteral("sarn-k7-update forget '[127.0.0.1]:%1'").arg(FIRST_SSH_PORT);
        EXPECT_EQ(QString::fromUtf8(run.err).count(forget), 1) << run.err.toStdString();
        EXPECT_EQ(QString::fromUtf8(run.err).count("SHA256:"), 2) << run.err.toStdString();
        const Program forgotten =
            run_program({"forget", QStringLiteral("[127.0.0.1]:%1").arg(FIRST_SSH_PORT)}, {}, data);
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
    // A skipped sender is told once in the run, though the login's discovery and the scan may
    // both meet it.
    QStringList skipped;
    for (const QString& line : QString::fromUtf8(run.err).split('\n'))
        if (line.contains("skipped a discovery datagram from "))
            skipped << line.section(QStringLiteral(" ("), 0, 0);
    EXPECT_EQ(skipped.size(), QSet<QString>(skipped.begin(), skipped.end()).size()) << trace;
    EXPECT_FALSE(run.out.contains(PASSWORD.toUtf8()) || run.err.contains(PASSWORD.toUtf8()));

    // Standard output is exactly one JSON document, which says why the run ended.
    const QJsonObject report = checked_report(run.out);
    EXPECT_EQ(report["command"].toString(), "update");
    EXPECT_EQ(error_kind(report), s.error_kind) << run.out.toStdString();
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
    // The main unit's upload begins only once no satellite's is still to begin.
    {
        int main_started = -1, last_satellite_started = -1;
        const QStringList lines = mesh.output_lines();
        for (int i = 0; i < lines.size(); ++i) {
            if (!lines[i].contains(QStringLiteral(": upgrade started")))
                continue;
            if (lines[i].contains(QStringLiteral("main: upgrade started")))
                main_started = i;
            else
                last_satellite_started = i;
        }
        const auto main_expect = s.expect.find(QStringLiteral("main"));
        if (main_expect != s.expect.end() && main_expect->second.outcome == "updated") {
            EXPECT_GE(main_started, 0);
        }
        if (main_started >= 0) {
            EXPECT_GT(main_started, last_satellite_started) << lines.join('\n').toStdString();
        }
    }
    if (!s.discovery_noise.isEmpty()) {
        EXPECT_EQ(report["discovery"]["skipped_datagrams"].toArray().size(), 1)
            << run.out.toStdString();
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
    // With --progress json every line of standard error is a JSON event, and the last "bytes"
    // of an updated unit is the whole image.
    if (s.extra_args.contains(QStringLiteral("--progress"))) {
        std::map<int, qint64> last_bytes;
        for (const QByteArray& line : run.err.split('\n')) {
            if (line.isEmpty())
                continue;
            QJsonParseError error{};
            const QJsonObject event = QJsonDocument::fromJson(line, &error).object();
            ASSERT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
            EXPECT_FALSE(event["time"].toString().isEmpty()) << line.toStdString();
            if (event["event"] == QLatin1String("bytes"))
                last_bytes[event["port"].toInt()] = qint64(event["sent"].toDouble());
        }
        for (const auto& [name, want] : s.expect) {
            if (want.outcome != QLatin1String("updated"))
                continue;
            for (const auto& [port, unit] : name_of_port) {
                if (unit == name) {
                    EXPECT_EQ(last_bytes[port], bytes.size()) << name.toStdString();
                }
            }
        }
    }
    mesh.stop();
}

// These two objects must stay above SCENARIOS: objects in one source file are constructed from top
// to bottom, and the rows copy them while the table is being built.
const QJsonObject CLOSE_EVERY_TIME{{"close_after_chunk", 2}};
// With "times" set to 1 the fault strikes once and the next attempt goes through, which is why
// such units are expected as updated with 2 attempts.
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
          // Two seconds away is well within the 8 that --wait-reboot allows, so this unit is
          // expected back, with "back_after_seconds" in its report.
          u.reboot_seconds = 2;
          return u;
      }(),
      [] {
          Unit u = satellite("hall");
          // Sixty seconds away against a wait of 8: the image is taken but the unit does not
          // return in time, which gives "not_back" and exit code 1.
          u.reboot_seconds = 60;
          return u;
      }()},
     {"--wait-reboot", "8"},
     1,
     {{"main", {"updated", 1, 0, true}}, {"hall", {"not_back", 1}}}},
    {"nothing_to_update",
     {[] {
          Unit u = main_unit();
          // With the main unit a K5 as well, no unit of this mesh can be updated, which is exit
          // code 2 and not an error: the units are still listed and the error stays null.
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
     "refused the e-mail address or password",
     false,
     "login_refused"},
    {"not_the_owner",
     {[] {
          Unit u = main_unit();
          // Only the owner given in the discovery answer differs; the unit is still set up with
          // the e-mail address and password the program sends. The expected kind is therefore
          // "not_owner" and not "login_refused".
          u.faults = {{"discovery_result", QJsonObject{{"owner", md5_hex("someone@example.com")}}}};
          return u;
      }(),
      satellite("hall")},
     {},
     3,
     {},
     "is not the owner",
     false,
     "not_owner"},
    {"changed_host_key_then_forgotten",
     {main_unit(), satellite("hall")},
     {},
     0,
     {{"main", {"updated", 1}}, {"hall", {"updated", 1}}},
     {},
     true},
    {"no_main_unit",
     {satellite("hall"), satellite("attic")},
     {},
     4,
     {},
     "No main unit answered",
     false,
     "no_main_unit"},
    {"main_unit_found_but_unreachable",
     {[] {
          // It answers the discovery with an SSH port where nothing listens.
          Unit u = main_unit();
          // Port 10112, while the two units listen on 10022 and 10023. With --retries 1 the
          // program tries twice, hence the "2 attempt(s)" in the expected message.
          u.faults = {
              {"discovery_result", QJsonObject{{"qrx_port", QJsonArray{FIRST_SSH_PORT + 90}}}}};
          return u;
      }(),
      satellite("hall")},
     {"--retries", "1"},
     5,
     {},
     "could not be reached (2 attempts)",
     false,
     "main_unit_unreachable"},
    {"noise_before_the_replies",
     {main_unit(), satellite("hall"), satellite("attic")},
     {},
     0,
     {{"main", {"updated", 1}}, {"hall", {"updated", 1}}, {"attic", {"updated", 1}}},
     "skipped a discovery datagram from ",
     false,
     {},
     "bad_checksum"},
    {"progress_as_json_lines",
     {main_unit(), satellite("hall"), satellite("attic", CLOSE_ONCE)},
     {"--progress", "json"},
     0,
     {{"main", {"updated", 1}}, {"hall", {"updated", 1}}, {"attic", {"updated", 2}}}},
};

INSTANTIATE_TEST_SUITE_P(Mesh, CliScenario, ::testing::ValuesIn(SCENARIOS),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             // The name becomes part of the test's own name, for which GoogleTest
                             // takes letters, digits and underscores, and it must be unique in the
                             // table.
                             return std::string(info.param.name);
                         });

// The scan lists every unit that answers, the main unit first, and tells which can be updated.
TEST(CliScan, ListsEveryUnitWithWhetherItIsUpdatable) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    test::TempDir dir;
    // The scans of an empty network come before the simulator is started; later in this test they
    // would find its units.
    const Program none = run_program({"scan", "--timeout", "0.5"}, {}, dir.path());
    EXPECT_EQ(none.exit_code, 4) << none.err.toStdString();
    EXPECT_TRUE(none.err.contains("no unit answered")) << none.err.toStdString();
    // With --json, an empty network still gives a versioned report with its error.
    const Program none_json = run_program({"scan", "--timeout", "0.5", "--json"}, {}, dir.path());
    EXPECT_EQ(none_json.exit_code, 4);
    const QJsonObject empty = checked_report(none_json.out);
    EXPECT_EQ(empty["format_version"].toInt(), 1);
    EXPECT_EQ(error_kind(empty), "no_main_unit");
    EXPECT_TRUE(empty["units"].isArray() && empty["units"].toArray().isEmpty());

    QList<QJsonObject> units;
    // The main unit stands third on purpose: a report in the order of ports would put "hall"
    // first, so finding it at the head shows that the program sorts. "garage" fails on its model
    // and "old" on its hardware version.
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
        // The port is the row's index plus FIRST_SSH_PORT, and the loop over the report turns it
        // back into the row.
        units << test::mesh_unit(rows[i].name, rows[i].role, rows[i].model, rows[i].hw,
                                 {{"ip", "127.0.0.1"}, {"qrx_port", FIRST_SSH_PORT + i}});
    }
    const test::UnitsimOptions options = test::on_the_discovery_port();
    test::UnitsimProcess mesh(test::mesh_of(units), options);
    mesh.start();

    const Program scan = run_program({"scan", "--json"}, {}, dir.path());
    EXPECT_EQ(scan.exit_code, 0) << scan.err.toStdString();
    const QJsonObject scan_report = checked_report(scan.out);
    EXPECT_TRUE(scan_report["error"].isNull());
    const QJsonArray listed = scan_report["units"].toArray();
    // Must stop the test when it fails, since the lines below take the first element and look up
    // rows by port.
    ASSERT_EQ(listed.size(), 4) << scan.out.toStdString();
    EXPECT_EQ(listed[0].toObject()["role"].toString(), "master") << "the main unit first";
    for (const QJsonValue& v : listed) {
        const QJsonObject u = v.toObject();
        // The report need not keep the order of the table: port 10024, for one, leads to row 2,
        // the main unit.
        const auto& row = rows[u["port"].toInt() - FIRST_SSH_PORT];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(u["address"].toString(), "127.0.0.1");
        EXPECT_EQ(u["role"].toString(), row.role);
        EXPECT_EQ(u["model"].toString(), row.model);
        EXPECT_EQ(u["hardware_version"].toString(), row.hw);
        EXPECT_EQ(u["updatable"].toBool(), row.updatable);
        EXPECT_EQ(u["interface"].toString(), "lo");
    }
    EXPECT_GT(scan_report["discovery"]["queries_sent"].toInt(), 0);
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
        {"parallel beyond the run's bound",
         {"update", image, "--email", OWNER, "--parallel", "33"},
         {},
         "--parallel takes a whole number from 1 to 32"},
        {"option of another command",
         {"scan", "--password-stdin"},
         {},
         "unknown option --password-stdin"},
        {"forget without a port number", {"forget", "127.0.0.1:x"}, {}, "takes a whole number"},
        {"forget no host", {"forget", "unit_name!"}, {}, "HOST:PORT or [HOST]:PORT"},
        {"forget an IPv6 address without brackets and a port",
         {"forget", "[::1"},
         {},
         "HOST:PORT or [HOST]:PORT"},
        {"an interface that cannot broadcast here",
         {"scan", "--interface", "no-such-if0"},
         {},
         "--interface: no interface named \"no-such-if0\""},
        {"sha256 that is no digest",
         {"update", image, "--email", OWNER, "--sha256", "12ab"},
         {},
         "--sha256 takes the image's SHA-256: 64 hexadecimal digits"},
        {"progress of an unknown kind",
         {"update", image, "--email", OWNER, "--progress", "xml"},
         {},
         "--progress takes one of: json, text"},
        {"progress of an unknown kind, after \"=\"",
         {"update", image, "--email", OWNER, "--progress=bogus"},
         {},
         "--progress takes one of: json, text"},
        {"scan timeout beyond its bound",
         {"scan", "--timeout", "61"},
         {},
         "--timeout takes a number of seconds from 0.1 to 60"},
        {"reboot wait beyond its bound",
         {"update", image, "--email", OWNER, "--wait-reboot", "3601"},
         {},
         "--wait-reboot takes a number of seconds from 0 to 3600"},
        {"blank e-mail", {"update", image, "--email", " "}, {}, "needs --email"},
        {"empty report file name", {"scan", "--output="}, {}, "--output needs a file name"},
        {"flag given a value",
         {"update", image, "--email", OWNER, "--dry-run=yes"},
         {},
         "--dry-run takes no value"},
    };
    for (const Row& row : rows) {
        const Program r = run_program(row.args, row.input, dir.file("data"));
        EXPECT_EQ(r.exit_code, 64) << row.name << ": " << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(row.message)) << row.name << ": " << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << row.name;
        EXPECT_FALSE(r.err.contains(PASSWORD.toUtf8())) << row.name;
        // The same with --json: the report of a usage error.
        if (row.args.isEmpty() || row.args.contains("--password"))
            continue;
        const Program j =
            run_program(row.args + QStringList{"--json"}, row.input, dir.file("data"));
        EXPECT_EQ(j.exit_code, 64) << row.name;
        const QString kind = error_kind(checked_report(j.out));
        EXPECT_TRUE(kind == "usage" || kind == "image_unreadable") << row.name;
    }
}

// The summary --help and every command's own, as one text: the summary leaves a command's
// options to its own help.
QByteArray every_help(const QString& data) {
    QByteArray all = run_program({"--help"}, {}, data).out;
    for (const char* command : {"scan", "update", "accept", "roster", "forget"})
        all += run_program({command, "--help"}, {}, data).out;
    return all;
}

// --help names every command, and each command's own help is there: the options and the exit
// codes are checked against the manual page and the completion (below), all three written from
// the one table, rather than restated here.
TEST(CliUsage, HelpNamesEveryCommandAndEachHasItsOwn) {
    test::TempDir dir;
    const Program help = run_program({"--help"}, {}, dir.path());
    EXPECT_EQ(help.exit_code, 0);
    const QString summary = QString::fromUtf8(help.out);
    static const QRegularExpression usage_line(QStringLiteral(R"(\bsarn-k7-update ([a-z]+) )"));
    QSet<QString> commands;
    for (auto it = usage_line.globalMatch(summary); it.hasNext();) {
        const QString command = it.next().captured(1);
        if (command != QLatin1String("COMMAND"))
            commands << command;
    }
    EXPECT_GE(commands.size(), 3) << summary.toStdString();
    for (const QString& command : commands) {
        const Program own = run_program({command, "--help"}, {}, dir.path());
        if (own.exit_code != 0)
            continue;  // an example's word, not a command
        EXPECT_TRUE(own.out.contains(("Usage: sarn-k7-update " + command).toUtf8()))
            << command.toStdString();
    }
    for (const char* command : {"scan", "update", "forget"})
        EXPECT_TRUE(commands.contains(QLatin1String(command))) << command;
    const Program version = run_program({"--version"}, {}, dir.path());
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_TRUE(version.out.startsWith("sarn-k7-update ")) << version.out.toStdString();
}

// Each command's help tells the defaults and ranges the parser applies, and the values it names
// (ports, exit codes, the supported units), written in from where they are defined.
TEST(CliUsage, CommandHelpTellsTheDefaultsAndRanges) {
    test::TempDir dir;
    const struct {
        const char* command;
        const char* text;
    } rows[] = {
        {"scan", "before the scan ends (2 by default)"},
        {"update", "up to N more times (2 by default)"},
        {"update", "from 1 to 32 (32, the default)"},
        {"update", "(0, the default: do not wait)"},
        {"update", "text (the default): lines for people"},
        {"scan", "UDP broadcast to port 20002"},
        {"scan", "(model K7, hardware 1.0, 2.0 or 3.0). Exits 4 when no unit answered"},
        {"update", "prints the report within 5 seconds"},
        {"update", "differs (exit 65)"},
        {"update", "refused (exit 64, image_unreadable)"},
        {"update", "bytes at most 4 times a second"},
    };
    static const QRegularExpression unfilled(QStringLiteral("\\{[a-z_:]+\\}"));
    for (const auto& row : rows) {
        const Program help = run_program({row.command, "--help"}, {}, dir.path());
        EXPECT_EQ(help.exit_code, 0) << row.command;
        // The help's lines are wrapped: compare the words.
        const QString words = QString::fromUtf8(help.out).simplified();
        EXPECT_TRUE(words.contains(QLatin1String(row.text))) << row.command << ": " << row.text;
        EXPECT_FALSE(words.contains(unfilled)) << row.command;
    }
    // accept and roster print a document of their own, not the run's report.
    for (const char* command : {"accept", "roster"}) {
        const QString words =
            QString::fromUtf8(run_program({command, "--help"}, {}, dir.path()).out).simplified();
        EXPECT_FALSE(words.contains(QLatin1String("back_after_seconds"))) << command;
        EXPECT_TRUE(words.contains(QLatin1String("host key fingerprints, and the error")))
            << command;
    }
}

// The options of a text: every "--word" in it.
QSet<QString> options_in(const QString& text) {
    QSet<QString> names;
    // The look-behind skips dashes that continue a word or a longer row of dashes, and the last
    // character must be a letter. "--wait-reboot SECONDS" gives "--wait-reboot", and "--json]"
    // gives "--json"; a short form like "-o" is not collected.
    static const QRegularExpression option(QStringLiteral("(?<![\\w-])--[a-z][a-z-]*[a-z]"));
    for (auto it = option.globalMatch(text); it.hasNext();) names << it.next().captured();
    return names;
}

// --help, the manual page and the bash completion come from one table: they name the same
// options, and the manual page the same exit codes.
TEST(CliUsage, ManualPageAndCompletionAgreeWithTheHelp) {
    test::TempDir dir;
    QFile man(QStringLiteral(SARN_CLI_DIR "/sarn-k7-update.1"));
    QFile completion(QStringLiteral(SARN_CLI_DIR "/sarn-k7-update.bash-completion"));
    ASSERT_TRUE(man.open(QIODevice::ReadOnly));
    ASSERT_TRUE(completion.open(QIODevice::ReadOnly));
    QString man_text = QString::fromUtf8(man.readAll());
    man_text.replace(QStringLiteral("\\-"), QStringLiteral("-"));
    const QString completion_text = QString::fromUtf8(completion.readAll());

    const QSet<QString> in_help = options_in(QString::fromUtf8(every_help(dir.path())));
    EXPECT_GE(in_help.size(), 14);
    EXPECT_EQ(options_in(man_text), in_help);
    // The completion asks the program, which offers the options of each command.
    QString offered;
    for (const char* command : {"", "scan ", "update ", "accept ", "roster ", "forget "})
        offered += QString::fromUtf8(
            run_program({"--complete-args", QStringLiteral("sarn-k7-update %1-").arg(command)}, {},
                        dir.path())
                .out);
    EXPECT_EQ(options_in(offered), in_help);
    EXPECT_EQ(options_in(completion_text), QSet<QString>{QStringLiteral("--complete-args")});
    for (const char* code : {"0", "1", "2", "3", "4", "5", "64", "65", "70", "74", "130", "143"})
        EXPECT_TRUE(man_text.contains(QStringLiteral(".B %1\n").arg(code))) << code;
    // The completion is valid bash.
    QProcess bash;
    bash.start(QStringLiteral("bash"), {"-n", completion.fileName()});
    ASSERT_TRUE(bash.waitForFinished(10000));
    EXPECT_EQ(bash.exitCode(), 0) << bash.readAllStandardError().toStdString();
}

// The paths that end before the mesh is asked anything, each with --json: one valid document
// with its kind, and its exit code.
TEST(CliExitPaths, EveryEarlyEndGivesItsReportAndCode) {
#ifndef _WIN32
    // Its scans broadcast: on a network of its own, where nothing can answer them. (The Windows
    // tests run in a private network as a whole.)
    SARN_RUN_IN_PRIVATE_NETWORK();
#endif
    test::TempDir dir;
    const QString image = dir.file(QStringLiteral("fw.bin"));
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("image");
    }
    const QStringList update{"update",           image,    "--email",           OWNER,
                             "--password-stdin", "--json", "--accept-new-units"};
    struct Row {
        const char* name;
        QStringList args;
        RunOptions options;
        int exit_code;
        const char* kind;  // nullptr: no report can come out
    };
    const Row rows[] = {
        {"usage", {"scan", "--json", "--frobnicate"}, {dir.file("d")}, 64, "usage"},
        {"unreadable image",
         {"update", dir.file("none.bin"), "--email", OWNER, "--password-stdin", "--json",
          "--accept-new-units"},
         {dir.file("d")},
         64,
         "image_unreadable"},
        {"internal error",
         update,
         {dir.file("d"), {}, {"SARN_K7_UPDATE_TEST_FAULT=internal"}},
         70,
         "internal"},
        {"full file system",
         {"scan", "--json", "--timeout", "0.2"},
         {dir.file("d"), "/dev/full"},
         74,
         nullptr},
        {"report file in no folder",
         {"scan", "--json", "--timeout", "0.2", "-o", dir.file("no/such/folder/report.json")},
         {dir.file("d")},
         74,
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Program r = run_program(row.args, PASSWORD.toUtf8() + "\n", row.options);
        EXPECT_EQ(r.exit_code, row.exit_code) << r.err.toStdString();
        if (row.kind) {
            EXPECT_EQ(error_kind(checked_report(r.out)), row.kind);
        } else {
            EXPECT_TRUE(r.err.contains("cannot write the report")) << r.err.toStdString();
        }
    }

    // --output writes the same report, whole, and nothing to standard output.
    const QString report_file = dir.file(QStringLiteral("report.json"));
    const Program to_file =
        run_program({"scan", "--json", "--timeout", "0.2", "-o", report_file}, {}, dir.file("d"));
    EXPECT_EQ(to_file.exit_code, 4);
    EXPECT_TRUE(to_file.out.isEmpty());
    QFile written(report_file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(error_kind(checked_report(written.readAll())), "no_main_unit");
}

#ifndef _WIN32
// A reader that has gone away: the write fails with EPIPE (SIGPIPE is ignored) and the program
// says so with 74, instead of dying of the signal.
TEST(CliExitPaths, AClosedPipeIsAWriteError) {
    SARN_RUN_IN_PRIVATE_NETWORK();  // its scan broadcasts
    test::TempDir dir;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);  // nobody reads
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const QByteArray program = SARN_CLI_PATH;
    const QByteArray data = "XDG_DATA_HOME=" + dir.path().toUtf8();
    std::vector<char*> argv{const_cast<char*>(program.constData()),
                            const_cast<char*>("scan"),
                            const_cast<char*>("--json"),
                            const_cast<char*>("--timeout"),
                            const_cast<char*>("0.2"),
                            nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(data.constData()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.constData(), &actions, nullptr, argv.data(), envp.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 74);
}
#endif

// forget takes what the store writes and ssh-keygen -R takes: HOST, HOST:PORT, [HOST] and
// [HOST]:PORT with IPv4, IPv6 or a name; it exits 1 when nothing was recorded.
TEST(CliForget, RemovesWhatTheStoreNamesAndSaysWhenNothingWas) {
    test::TempDir dir;
    const QString data = dir.file(QStringLiteral("data"));
    const QString store =
        QDir(data).filePath(QStringLiteral("sarn-k7-update-assistant/known_hosts"));
    QDir().mkpath(QFileInfo(store).path());
    const QByteArray key = foreign_key_line(10022).mid(QByteArray("[127.0.0.1]:10022 ").size());
    {
        QFile f(store);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[127.0.0.1]:10022 " + key + "[::1]:10023 " + key + "mesh-main.home.arpa " + key +
                "[127.0.0.2]:2222 " + key + "[mesh-sat.home.arpa]:2200 " + key + "10.0.0.9 " + key +
                "10.0.0.7 " + key + "::3 " + key + "[fe80::2]:22 " + key);
    }
    const struct {
        const char* target;
        int exit_code;
    } rows[] = {
        {"127.0.0.1:10022", 0},     {"127.0.0.1:10022", 1},        {"[::1]:10023", 0},
        {"mesh-main.home.arpa", 0}, {"mesh-main.home.arpa:22", 1}, {"192.168.1.1", 1},
        {"[127.0.0.2]:2222", 0},    {"127.0.0.2:2222", 1},         {"[mesh-sat.home.arpa]:2200", 0},
        {"[10.0.0.9]", 0},          {"[10.0.0.7]:22", 0},          {"::3", 0},
        {"[127.0.0.2", 64},         {"[127.0.0.2]2222", 64},
    };
    for (const auto& row : rows) {
        const Program r = run_program({"forget", row.target}, {}, data);
        EXPECT_EQ(r.exit_code, row.exit_code) << row.target << ": " << r.err.toStdString();
    }
    QFile kept(store);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "[fe80::2]:22 " + key);
}

// The mesh of the interrupt and dry-run tests: a main unit and two satellites that answer every
// packet slowly, so that an upload takes seconds.
struct SlowMesh {
    // Must be declared before data and image: members are initialised in the order of declaration,
    // and both ask this one for their path.
    test::TempDir dir;
    QString data = dir.file(QStringLiteral("data"));
    QString image = dir.file(QStringLiteral("firmware.bin"));
    QByteArray bytes = image_bytes(40 * 8156);
    std::unique_ptr<test::UnitsimProcess> mesh;

    // The delay applies to each answer, so it sets the length of an upload: with 40 chunks, 150 ms
    // makes about 6 seconds and 0 makes no wait.
    explicit SlowMesh(int answer_delay_ms) {
        QList<QJsonObject> units;
        const char* names[] = {"main", "hall", "attic"};
        for (int i = 0; i < 3; ++i) {
            units << test::mesh_unit(
                names[i], i == 0 ? "master" : "slave", "K7", "2.0",
                {{"ip", "127.0.0.1"},
                 {"qrx_port", FIRST_SSH_PORT + i},
                 {"owner_email", OWNER},
                 {"password", PASSWORD},
                 {"reboot_seconds", 1},
                 {"faults", QJsonObject{{"slow_answer_ms", answer_delay_ms}}}});
        }
        const test::UnitsimOptions options = test::on_the_discovery_port();
        mesh = std::make_unique<test::UnitsimProcess>(test::mesh_of(units), options);
        mesh->start();
        QFile f(image);
        // The assertions that stop a test do so with a return statement and cannot be used in a
        // constructor, so a failure is only recorded here.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    bool holds_image(const QString& unit) const {
        QFile stored(QDir(mesh->state_dir()).filePath(unit + QStringLiteral("/firmware.bin")));
        // True for the whole image alone; a file that is absent, empty or cut short gives false.
        return stored.open(QIODevice::ReadOnly) && stored.readAll() == bytes;
    }
    QString status_outcome(const QString& unit) const {
        QFile status(QDir(mesh->state_dir()).filePath(unit + QStringLiteral("/status.json")));
        // A unit without a status file counts as idle, which is what the dry-run test relies on to
        // show that nothing reached it.
        if (!status.open(QIODevice::ReadOnly))
            return QStringLiteral("idle");
        return QJsonDocument::fromJson(status.readAll()).object()["outcome"].toString();
    }
    QString name_of(const QJsonObject& unit) const {
        // The same order as in the constructor, where the index sets the port: 10022 is "main" and
        // 10024 is "attic". The two lists must be changed together.
        const char* names[] = {"main", "hall", "attic"};
        return names[unit["port"].toInt() - FIRST_SSH_PORT];
    }
};

#ifndef _WIN32
// Ctrl-C (and separately SIGTERM) while the satellites upload: the report comes out within
// 5 seconds, the cut uploads are "interrupted" and hold no image, the main unit is "not_started",
// and the exit code tells the signal.
class CliInterrupt : public ::testing::TestWithParam<int> {};

TEST_P(CliInterrupt, ReportsWithinFiveSecondsAndKeepsNoUnitHalfUpdated) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    const int signal_number = GetParam();
    SlowMesh slow(150);  // 40 chunks: about 6 seconds per upload

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_DATA_HOME"), slow.data);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(SARN_CLI_PATH), {"update", slow.image, "--email", OWNER,
                                            "--password-stdin", "--json", "--accept-new-units"});
    ASSERT_TRUE(p.waitForStarted());
    p.write(PASSWORD.toUtf8() + "\n");
    p.closeWriteChannel();
    p.waitForBytesWritten(5000);  // the mesh's waits below do not run this process's events
    ASSERT_TRUE(slow.mesh->wait_for_lines(QStringLiteral("upgrade started"), 2, 60000))
        << slow.mesh->output_lines().join('\n').toStdString()
        << p.readAllStandardError().toStdString();
    QElapsedTimer since_signal;
    since_signal.start();
    ASSERT_EQ(::kill(pid_t(p.processId()), signal_number), 0);
    ASSERT_TRUE(p.waitForFinished(10000));
    const qint64 took_ms = since_signal.elapsed();
    EXPECT_LT(took_ms, 5000);
    ASSERT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), signal_number == SIGTERM ? 143 : 130);

    const QByteArray err = p.readAllStandardError();
    const QJsonObject report = checked_report(p.readAllStandardOutput());
    EXPECT_EQ(error_kind(report), "interrupted")
        << err.toStdString() << slow.mesh->output_lines().join('\n').toStdString();
    const QJsonArray units = report["units"].toArray();
    ASSERT_EQ(units.size(), 3);
    for (const QJsonValue& v : units) {
        const QJsonObject u = v.toObject();
        const QString name = slow.name_of(u);
        SCOPED_TRACE(name.toStdString());
        const QString outcome = u["outcome"].toString();
        if (name == QLatin1String("main")) {
            EXPECT_EQ(outcome, "not_started");
        } else {
            EXPECT_TRUE(outcome == "interrupted" || outcome == "updated") << outcome.toStdString();
        }
        // No unit is reported updated that did not store the image, nor holds one it was not.
        EXPECT_EQ(outcome == QLatin1String("updated"), slow.holds_image(name));
    }
    // The units saw their sessions end (the simulator stores nothing of a cut transfer).
    for (const QString& name : {QStringLiteral("hall"), QStringLiteral("attic")}) {
        for (int i = 0; i < 50 && slow.status_outcome(name) == QLatin1String("receiving"); ++i)
            QThread::msleep(100);
        EXPECT_NE(slow.status_outcome(name), "receiving") << name.toStdString();
    }
    slow.mesh->stop();
}

INSTANTIATE_TEST_SUITE_P(Signals, CliInterrupt, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // The test's name shows the signal's name instead of an index, so a
                             // new value in the list above needs a name here too, or it would be
                             // called SIGINT.
                             return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });
#endif

// --dry-run logs in and scans, reports the plan in its order with the image's size and CRC-32,
// and sends nothing.
TEST(CliDryRun, PlansWithoutSendingAnything) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    SlowMesh mesh(0);
    const Program run = run_program({"update", mesh.image, "--email", OWNER, "--password-stdin",
                                     "--json", "--accept-new-units", "--dry-run"},
                                    PASSWORD.toUtf8() + "\n", mesh.data);
    EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
    const QJsonObject report = checked_report(run.out);
    EXPECT_TRUE(report["error"].isNull());
    EXPECT_TRUE(report["dry_run"].toBool());
    EXPECT_EQ(report["image"]["size"].toInt(), mesh.bytes.size());
    EXPECT_EQ(
        report["image"]["crc32"].toString(),
        QStringLiteral("%1").arg(qrxv2::crc32(mesh.bytes), 8, 16, QLatin1Char('0')).toUpper());
    std::map<QString, int> order;
    for (const QJsonValue& v : report["units"].toArray()) {
        const QJsonObject u = v.toObject();
        EXPECT_EQ(u["outcome"].toString(), "planned");
        EXPECT_FALSE(u.contains("attempts"));
        order[mesh.name_of(u)] = u["order"].toInt();
    }
    EXPECT_EQ(order, (std::map<QString, int>{{"hall", 1}, {"attic", 2}, {"main", 3}}));
    for (const QString& name :
         {QStringLiteral("main"), QStringLiteral("hall"), QStringLiteral("attic")}) {
        EXPECT_EQ(mesh.status_outcome(name), "idle") << name.toStdString();
        EXPECT_FALSE(mesh.holds_image(name));
    }
    EXPECT_EQ(mesh.mesh->count_lines(QStringLiteral("upgrade started")), 0);
    mesh.mesh->stop();
}

}  // namespace
