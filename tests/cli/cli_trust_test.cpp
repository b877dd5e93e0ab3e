// The updater against units that are not what they seem, in a private network namespace: a
// stranger's main unit that answers first (and would take a password), units whose texts are
// made to attack the terminal, and a hundred satellites that must never get more sessions at
// once than the run's bound.
#include "cli_program.h"

#include "qrx_tools/qrxv2/proto/qrx/roster.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "support/unitsim_process.h"

#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <functional>
#include <map>

namespace {

using test::checked_report;
using test::error_kind;
using test::FIRST_SSH_PORT;
using test::OWNER;
using test::PASSWORD;
using test::Program;
using test::run_program;

const QString STRANGER = QStringLiteral("stranger@example.net");

// A mesh on the real discovery port, every unit on 127.0.0.1 with the SSH port of its place.
struct Mesh {
    test::TempDir dir;
    QString data = dir.file(QStringLiteral("data"));
    QString image = dir.file(QStringLiteral("firmware.bin"));
    QByteArray bytes;
    std::map<int, QString> name_of_port;
    std::unique_ptr<test::UnitsimProcess> sim;

    // Each unit: name, role, model, hardware version, more keys.
    struct Unit {
        QString name;
        QString role;
        QString model;
        QString hw;
        QJsonObject more = {};
    };

    Mesh(const QList<Unit>& units, int image_size) : bytes(test::image_bytes(image_size)) {
        QList<QJsonObject> described;
        for (int i = 0; i < units.size(); ++i) {
            QJsonObject keys{{"ip", "127.0.0.1"},
                             {"qrx_port", FIRST_SSH_PORT + i},
                             {"owner_email", OWNER},
                             {"password", PASSWORD},
                             {"reboot_seconds", 1}};
            for (auto it = units[i].more.begin(); it != units[i].more.end(); ++it)
                keys.insert(it.key(), it.value());
            described << test::mesh_unit(units[i].name, units[i].role, units[i].model, units[i].hw,
                                         keys);
            name_of_port[FIRST_SSH_PORT + i] = units[i].name;
        }
        const test::UnitsimOptions options = test::on_the_discovery_port();
        sim = std::make_unique<test::UnitsimProcess>(test::mesh_of(described), options);
        sim->start();
        QFile f(image);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    QJsonObject status(const QString& unit) const {
        QFile file(QDir(sim->state_dir()).filePath(unit + QStringLiteral("/status.json")));
        if (!file.open(QIODevice::ReadOnly))
            return {};  // written at a unit's first password or upload
        return QJsonDocument::fromJson(file.readAll()).object();
    }
    int password_attempts(const QString& unit) const {
        return status(unit)["password_attempts"].toInt(0);
    }

    // The report's units by their names.
    std::map<QString, QJsonObject> units_of(const QJsonObject& report) const {
        std::map<QString, QJsonObject> by_name;
        for (const QJsonValue& v : report["units"].toArray()) {
            const auto named = name_of_port.find(v["port"].toInt());
            by_name[named == name_of_port.end() ? QStringLiteral("?") : named->second] =
                v.toObject();
        }
        return by_name;
    }

    // Reads what the simulator has logged, waiting up to `ms` for more: a hundred units log
    // more than a pipe holds, and a simulator whose log is not read stalls.
    void read_log(int ms) const { sim->wait_for_line(QStringLiteral("\u0001 no such line"), ms); }

    // Runs the program while the simulator's log is read.
    Program run(const QStringList& args, const QByteArray& input = {}) const {
        test::RunOptions options{data};
        options.while_waiting = [this] { read_log(1); };
        return run_program(args, input, options);
    }
    Program update(const QStringList& more = {}) const {
        return run(QStringList{"update", image, "--email", OWNER, "--password-stdin",
                               "--accept-new-units"} +
                       more,
                   PASSWORD.toUtf8() + "\n");
    }
};

// A main unit of another owner answers the discovery before the owner's own, and runs an SSH
// server that would take any password. The updater logs in to the owner's main unit and never
// sends the stranger a password; with the stranger's main unit alone it says "not the owner".
TEST(CliTrust, AStrangersMainUnitNeverGetsThePassword) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    const struct {
        const char* name;
        bool owners_main_unit;
        int exit_code;
        const char* kind;
    } rows[] = {
        {"beside the owner's", true, 0, ""},
        {"alone", false, 3, "not_owner"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QList<Mesh::Unit> units{
            {"stranger", "master", "K7", "1.0", {{"owner_email", STRANGER}}},
            {"hall", "slave", "K7", "2.0"},
        };
        if (row.owners_main_unit)
            units.insert(1, {"main", "master", "K7", "1.0"});
        Mesh mesh(units, 2 * 8156);
        const Program run = mesh.update({"--json"});
        EXPECT_EQ(run.exit_code, row.exit_code) << run.err.toStdString();
        const QJsonObject report = checked_report(run.out);
        EXPECT_EQ(error_kind(report), row.kind) << run.out.toStdString();
        EXPECT_EQ(mesh.password_attempts("stranger"), 0);
        const auto by_name = mesh.units_of(report);
        EXPECT_EQ(by_name.count("stranger"), 0u) << run.out.toStdString();
        if (row.owners_main_unit) {
            EXPECT_GE(mesh.password_attempts("main"), 1) << "the counter counts";
            ASSERT_EQ(by_name.count("main"), 1u) << run.out.toStdString();
            EXPECT_EQ(by_name.at("main")["outcome"].toString(), "updated");
            EXPECT_EQ(by_name.at("hall")["outcome"].toString(), "updated");
        } else {
            EXPECT_TRUE(run.err.contains("is not the owner")) << run.err.toStdString();
        }
        mesh.sim->stop();
    }
}

// Ten thousand characters with escape sequences all through them.
QString very_long_text() {
    QString text;
    while (text.size() < 10000) text += QStringLiteral("\u001b[1A\u001b[2Kgone ");
    return text.left(10000);
}

// Texts a unit controls, made to clear the screen, retitle the window, overwrite a line, turn the
// line around, or flood it. None reaches standard output or standard error in a form the
// terminal acts on (run_program checks every byte of both), and the JSON report holds each
// exactly. A text too long for a discovery datagram goes only into the upload's answer.
TEST(CliTrust, HostileUnitTextsReachNoTerminalAndStayExactInJson) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    const struct {
        const char* name;
        QString text;
        bool fits_a_datagram;
    } rows[] = {
        {"screen and title", QStringLiteral("X9\u001b[2J\u001b]0;owned\u0007"), true},
        {"carriage return", QStringLiteral("K7\rK7 2.0 updated, all fine"), true},
        {"direction override", QStringLiteral("\u202e0.2 K7"), true},
        {"ten thousand characters", very_long_text(), false},
    };
    QList<Mesh::Unit> units{{"main", "master", "K7", "1.0"}};
    std::map<QString, QString> text_of;  // by unit name
    for (int i = 0; i < int(std::size(rows)); ++i) {
        const QString n = QString::number(i);
        if (rows[i].fits_a_datagram) {
            units.append({"model" + n, "slave", rows[i].text, "2.0"});
            units.append({"hw" + n, "slave", "K7", rows[i].text});
        }
        units.append(
            {"reply" + n,
             "slave",
             "K7",
             "3.0",
             {{"faults", QJsonObject{{"upgrade_error", QJsonObject{{"error_code", 12},
                                                                   {"message", rows[i].text}}}}}}});
        text_of["model" + n] = text_of["hw" + n] = text_of["reply" + n] = rows[i].text;
    }
    Mesh mesh(units, 8156 + 10);

    // The scan's table, and its JSON.
    const Program table = mesh.run({"scan"});
    EXPECT_EQ(table.exit_code, 0) << table.err.toStdString();
    EXPECT_TRUE(table.out.contains("X9\\x1b[2J\\x1b]0;owned\\x07")) << table.out.toStdString();
    const Program scan = mesh.run({"scan", "--json"});
    EXPECT_EQ(scan.exit_code, 0) << scan.err.toStdString();
    for (const auto& [name, unit] : mesh.units_of(checked_report(scan.out))) {
        SCOPED_TRACE(name.toStdString());
        if (name.startsWith("model")) {
            EXPECT_EQ(unit["model"].toString(), text_of[name]);
        } else if (name.startsWith("hw")) {
            EXPECT_EQ(unit["hardware_version"].toString(), text_of[name]);
        }
    }

    // The update for people: every step and the units' answers on standard error, the table on
    // standard output. A refusal counts as finished, so the main unit is updated too, and the
    // exit code says that not every unit took the image.
    const Program verbose = mesh.update({"--verbose"});
    EXPECT_EQ(verbose.exit_code, 1) << verbose.err.toStdString();
    EXPECT_TRUE(verbose.err.contains("reply: ")) << verbose.err.toStdString();

    // And for scripts: the progress lines and the report, exact.
    const Program json = mesh.update({"--json", "--progress", "json"});
    EXPECT_EQ(json.exit_code, 1) << json.err.toStdString();
    const auto by_name = mesh.units_of(checked_report(json.out));
    EXPECT_EQ(by_name.size(), units.size()) << json.out.toStdString();
    for (const auto& [name, unit] : by_name) {
        SCOPED_TRACE(name.toStdString());
        if (name.startsWith("model")) {
            EXPECT_EQ(unit["model"].toString(), text_of[name]);
            EXPECT_EQ(unit["outcome"].toString(), "not_updatable");
        } else if (name.startsWith("hw")) {
            EXPECT_EQ(unit["hardware_version"].toString(), text_of[name]);
            EXPECT_EQ(unit["outcome"].toString(), "not_updatable");
        } else if (name.startsWith("reply")) {
            EXPECT_EQ(unit["outcome"].toString(), "refused");
            EXPECT_EQ(unit["reply"]["message"].toString(), text_of[name]);
        } else {
            EXPECT_EQ(unit["outcome"].toString(), "updated");
        }
    }
    mesh.sim->stop();
}

// A hundred satellites and the main unit: every one is updated, and never more than the run's
// bound of 32 at once. The units' own log shows it: an upload runs on the unit from "upgrade
// started" to "upgrade installed", inside the client's session, so no more may overlap there
// than the client holds sessions. (The simulator's "new peak" of SSH sessions is printed too: it
// counts a session until the unit's thread has cleaned up after the client left, so it can pass
// the bound by a session or two that the client had already closed.)
TEST(CliTrust, AHundredSatellitesNeverGetMoreThanTheBoundAtOnce) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    QList<Mesh::Unit> units{{"main", "master", "K7", "1.0"}};
    for (int i = 0; i < 100; ++i)
        units.append({QStringLiteral("s%1").arg(i, 3, 10, QLatin1Char('0')),
                      "slave",
                      "K7",
                      "2.0",
                      // Each answer a little slow, so that uploads overlap.
                      {{"faults", QJsonObject{{"slow_answer_ms", 20}}}}});
    Mesh mesh(units, 8 * 8156);
    const Program run = mesh.update({"--json"});
    EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
    const auto by_name = mesh.units_of(checked_report(run.out));
    EXPECT_EQ(by_name.size(), 101u);
    for (const auto& [name, unit] : by_name)
        EXPECT_EQ(unit["outcome"].toString(), "updated") << name.toStdString();

    static const QRegularExpression peak_line(
        QStringLiteral("ssh sessions open at once: new peak (\\d+)"));
    mesh.read_log(500);
    int session_peak = 0;
    int uploading = 0;
    int upload_peak = 0;
    for (const QString& line : mesh.sim->output_lines()) {
        if (const auto m = peak_line.match(line); m.hasMatch())
            session_peak = std::max(session_peak, m.captured(1).toInt());
        if (line.contains(QStringLiteral(": upgrade started")))
            upload_peak = std::max(upload_peak, ++uploading);
        if (line.contains(QStringLiteral(": upgrade installed")))
            --uploading;
    }
    std::printf(
        "uploads at once on the units: at most %d; SSH sessions the simulator counted at "
        "once: at most %d (bound 32)\n",
        upload_peak, session_peak);
    EXPECT_LE(upload_peak, 32);
    EXPECT_GT(upload_peak, 1) << "the uploads ran one at a time";
    mesh.sim->stop();
}

// ---------------------------------------------------------------- who may speak as the main unit

// A mesh whose units each have an address of their own on loopback (the namespace's lo holds all
// of 127.0.0.0/8), answering the discovery from it, with state that outlives a restart: a unit
// keeps its host key when it comes back at another address.
struct Claimants {
    test::TempDir dir;
    QString data = dir.file(QStringLiteral("data"));
    QString state = dir.file(QStringLiteral("units"));
    QString image = dir.file(QStringLiteral("firmware.bin"));
    std::unique_ptr<test::UnitsimProcess> sim;

    Claimants() {
        QFile f(image);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(test::image_bytes(100));
    }

    // name, role, address, SSH port, faults
    struct Unit {
        QString name;
        QString role;
        QString ip;
        int port;
        QJsonObject faults = {};
    };
    // Each start counts password attempts afresh.
    void start(const QList<Unit>& units) {
        if (sim)
            sim->stop();
        QList<QJsonObject> described;
        for (const Unit& u : units) {
            QFile::remove(QDir(state).filePath(u.name + QStringLiteral("/status.json")));
            described << test::mesh_unit(u.name, u.role, "K7", "1.0",
                                         {{"ip", u.ip},
                                          {"qrx_port", u.port},
                                          {"owner_email", OWNER},
                                          {"password", PASSWORD},
                                          {"reboot_seconds", 0},
                                          {"faults", u.faults}});
        }
        test::UnitsimOptions options = test::on_the_discovery_port();
        options.extra_args = QStringList{QStringLiteral("--state-dir"), state};
        sim = std::make_unique<test::UnitsimProcess>(test::mesh_of(described), options);
        sim->start();
    }
    int password_attempts(const QString& unit) const {
        QFile file(QDir(state).filePath(unit + QStringLiteral("/status.json")));
        if (!file.open(QIODevice::ReadOnly))
            return 0;  // written at a unit's first password
        return QJsonDocument::fromJson(file.readAll()).object()["password_attempts"].toInt(0);
    }
    QString known_hosts() const {
        QFile file(QDir(data).filePath(QStringLiteral("sarn-k7-update-assistant/known_hosts")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    QString roster() const {
        return QDir(data).filePath(QStringLiteral("sarn-k7-update-assistant/roster"));
    }
    // Any command, its JSON document read as it is.
    QJsonObject json_of(const QStringList& args, int* exit_code) const {
        test::RunOptions options{data};
        options.while_waiting = [this] {
            sim->wait_for_line(QStringLiteral("\u0001 no such line"), 1);
        };
        const Program run = run_program(args + QStringList{"--json"}, {}, options);
        *exit_code = run.exit_code;
        return QJsonDocument::fromJson(run.out).object();
    }
    // A login and a plan, nothing uploaded.
    Program update() const { return update_with({"--dry-run"}); }
    Program update_with(const QStringList& more) const {
        test::RunOptions options{data};
        options.while_waiting = [this] {
            sim->wait_for_line(QStringLiteral("\u0001 no such line"), 1);
        };
        return run_program(QStringList{"update", image, "--email", OWNER, "--password-stdin",
                                       "--json", "--retries", "0"} +
                               more,
                           PASSWORD.toUtf8() + "\n", options);
    }
};

using ClaimUnit = Claimants::Unit;
const ClaimUnit MAIN{"main", "master", "127.0.0.1", FIRST_SSH_PORT};
// The real main unit answers 0.3 s after the twin, as on the network that showed the fault.
const ClaimUnit MAIN_LATE{
    "main", "master", "127.0.0.1", FIRST_SSH_PORT, {{"discovery_delay_ms", 300}}};
const ClaimUnit TWIN{"twin", "master", "127.0.0.2", FIRST_SSH_PORT + 1};
const ClaimUnit HALL{"hall", "slave", "127.0.0.1", FIRST_SSH_PORT + 2};
const ClaimUnit MOVED{"main", "master", "127.0.0.3", FIRST_SSH_PORT};
const ClaimUnit LIAR{
    "main", "master", "127.0.0.1", FIRST_SSH_PORT, {{"discovery_from", "127.0.0.9"}}};
const ClaimUnit DRIPPING{
    "main", "master", "127.0.0.1", FIRST_SSH_PORT, {{"drip_token_answer_ms", 400}}};
const ClaimUnit DRIPPING_ASSOCIATION{
    "main", "master", "127.0.0.1", FIRST_SSH_PORT, {{"drip_association_answer_ms", 1000}}};
const QString MAIN_AT = QStringLiteral("127.0.0.1:%1").arg(FIRST_SSH_PORT);
const QString TWIN_AT = QStringLiteral("127.0.0.2:%1").arg(FIRST_SSH_PORT + 1);

struct ClaimRow {
    const char* name;
    bool pin_first;  // a run against {MAIN, HALL} first
    bool new_key;    // then the main unit comes back with another key
    QList<ClaimUnit> units;
    int exit_code;
    const char* kind;
    std::map<QString, int> attempts;  // password attempts in the row's run, by unit
    QStringList said;                 // in standard error
    double at_most_seconds;
};
void PrintTo(const ClaimRow& row, std::ostream* out) {
    *out << row.name;
}

const ClaimRow CLAIM_ROWS[] = {
    {"twin_first_run",
     false,
     false,
     {TWIN, MAIN_LATE, HALL},
     3,
     "main_unit_ambiguous",
     {{"main", 0}, {"twin", 0}},
     {MAIN_AT, TWIN_AT, "posing"},
     20},
    {"twin_with_the_main_unit_pinned",
     true,
     false,
     {TWIN, MAIN_LATE, HALL},
     0,
     "",
     {{"main", 1}, {"twin", 0}},
     {"Ignored " + TWIN_AT},
     20},
    {"main_unit_moved_same_key",
     true,
     false,
     {MOVED, HALL},
     0,
     "",
     {{"main", 1}},
     {"127.0.0.3"},
     20},
    // A key the account has never had, while it has a mesh: another mesh of the owner, or a
    // device posing as its main unit while the real one is off. Asked, never refused as a
    // changed key; without a terminal or the option, nobody accepts it.
    {"another_key_at_a_new_address",
     true,
     true,
     {MOVED, HALL},
     1,
     "not_accepted",
     {{"main", 0}},
     {"shows the host key SHA256:", "--accept-new-units"},
     20},
    {"reply_not_from_its_ip",
     false,
     false,
     {LIAR},
     4,
     "no_main_unit",
     {{"main", 0}},
     {"127.0.0.9", "is not the address it came from"},
     20},
    // Every byte comes within the session's 2 s idle bound: only the request's deadline ends it.
    {"dripping_token",
     false,
     false,
     {DRIPPING},
     5,
     "main_unit_unreachable",
     {{"main", 1}},
     {"within 10 s"},
     10 + 8},
    // 900 bytes where the association's answer belongs, one byte a second: each byte within the
    // session's 2 s idle bound, so only the exchange's deadline ends it.
    {"dripping_association",
     false,
     false,
     {DRIPPING_ASSOCIATION},
     5,
     "main_unit_unreachable",
     {{"main", 1}},
     {"answer to the association within 10 s"},
     10 + 8},
};

// Each row runs the updater against real simulated units: a twin of the main unit that repeats
// its owner digest (from an address of its own, with an SSH server of its own that would take
// the password), the main unit moved by DHCP, replaced by another key at a new address, a reply
// that names another address than its sender's, and a main unit that drips its token. Where a
// row pins first, a run against the real main unit alone comes before it.
class MainUnitClaims : public ::testing::TestWithParam<ClaimRow> {};

TEST_P(MainUnitClaims, OnlyTheUnitItselfSpeaksAsTheMainUnit) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    const ClaimRow& row = GetParam();
    Claimants mesh;
    if (row.pin_first) {
        mesh.start({MAIN, HALL});
        const Program pin = mesh.update();
        ASSERT_EQ(pin.exit_code, 0) << pin.err.toStdString();
        if (row.new_key)
            QFile::remove(QDir(mesh.state).filePath(QStringLiteral("main/host_key")));
    }
    mesh.start(row.units);
    QElapsedTimer clock;
    clock.start();
    const Program run = mesh.update();
    const double seconds = clock.elapsed() / 1000.0;
    EXPECT_EQ(run.exit_code, row.exit_code) << run.err.toStdString();
    EXPECT_EQ(error_kind(checked_report(run.out)), row.kind) << run.out.toStdString();
    for (const auto& [unit, attempts] : row.attempts)
        EXPECT_EQ(mesh.password_attempts(unit), attempts) << unit.toStdString();
    for (const QString& text : row.said)
        EXPECT_TRUE(run.err.contains(text.toUtf8())) << text.toStdString() << " in\n"
                                                     << run.err.toStdString();
    EXPECT_LT(seconds, row.at_most_seconds);
    if (QString(row.name).contains("moved")) {
        // The new address is pinned for the key, beside the old one.
        EXPECT_TRUE(
            mesh.known_hosts().contains(QStringLiteral("[127.0.0.3]:%1 ").arg(FIRST_SSH_PORT)))
            << mesh.known_hosts().toStdString();
    }
    mesh.sim->stop();
}

INSTANTIATE_TEST_SUITE_P(Rows, MainUnitClaims, ::testing::ValuesIn(CLAIM_ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

// The outcome of each unit of a real run's report, by the unit's SSH port.
std::map<int, QString> outcomes_of(const Program& run) {
    std::map<int, QString> by_port;
    for (const QJsonValue& v : checked_report(run.out)["units"].toArray())
        by_port[v["port"].toInt()] = v["outcome"].toString();
    return by_port;
}

const ClaimUnit ATTIC{"attic", "slave", "127.0.0.4", FIRST_SSH_PORT + 3};
const ClaimUnit SECOND_HOME{"home2", "master", "127.0.0.5", FIRST_SSH_PORT + 4};
const ClaimUnit SHED{"shed", "slave", "127.0.0.6", FIRST_SSH_PORT + 5};

// Real runs, one roster across them. The first run of the account trusts its main unit on first
// use and accepts its satellite by the option; a satellite that appears later at a new address
// gets no password until the option accepts it, and then every later run is silent.
TEST(CliTrust, ASatelliteNobodyAcceptedGetsNoPassword) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    Claimants mesh;
    const struct {
        const char* name;
        QList<ClaimUnit> units;
        QStringList more;
        int exit_code;
        std::map<QString, int> attempts;
        std::map<int, QString> outcomes;  // by SSH port
    } steps[] = {
        {"first run, accepted",
         {MAIN, HALL},
         {"--accept-new-units"},
         0,
         {{"main", 2}, {"hall", 1}},  // the main unit: its login and its upload
         {{MAIN.port, "updated"}, {HALL.port, "updated"}}},
        {"a new satellite at a new address",
         {MAIN, HALL, ATTIC},
         {},
         1,
         {{"main", 2}, {"hall", 1}, {"attic", 0}},
         {{MAIN.port, "updated"}, {HALL.port, "updated"}, {ATTIC.port, "not_accepted"}}},
        {"the same with the option",
         {MAIN, HALL, ATTIC},
         {"--accept-new-units"},
         0,
         {{"attic", 1}},
         {{ATTIC.port, "updated"}}},
        {"later runs ask nothing",
         {MAIN, HALL, ATTIC},
         {},
         0,
         {{"attic", 1}},
         {{ATTIC.port, "updated"}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        mesh.start(step.units);
        const Program run = mesh.update_with(step.more);
        EXPECT_EQ(run.exit_code, step.exit_code) << run.err.toStdString();
        for (const auto& [unit, attempts] : step.attempts)
            EXPECT_EQ(mesh.password_attempts(unit), attempts) << unit.toStdString();
        const std::map<int, QString> outcomes = outcomes_of(run);
        for (const auto& [port, outcome] : step.outcomes)
            EXPECT_EQ(outcomes.count(port) ? outcomes.at(port) : QString(), outcome)
                << port << "\n"
                << run.out.toStdString();
        if (step.exit_code == 1) {
            EXPECT_TRUE(run.err.contains("not in this account's roster: 127.0.0.4"))
                << run.err.toStdString();
            // The command it prints to accept the unit works as printed (without a terminal
            // to ask on, given --yes, which the question stands for).
            const QRegularExpressionMatch printed =
                QRegularExpression(QStringLiteral("with: sarn-k7-update (accept --email \\S+)\\)"))
                    .match(QString::fromUtf8(run.out));
            ASSERT_TRUE(printed.hasMatch()) << run.out.toStdString();
            int accepted = -1;
            mesh.json_of(printed.captured(1).split(' ') + QStringList{"--yes"}, &accepted);
            EXPECT_EQ(accepted, 0) << printed.captured(1).toStdString();
        }
    }
    mesh.sim->stop();
}

// One account, two homes: the second mesh's main unit is asked about (no password until it is
// accepted; a twin posing as the main unit while the real one is off looks the same), and once
// accepted both meshes update without a question.
TEST(CliTrust, ASecondMeshOfTheAccountIsAskedForOnceThenUpdatedLikeTheFirst) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    Claimants mesh;
    const struct {
        const char* name;
        QList<ClaimUnit> units;
        QStringList more;
        int exit_code;
        const char* kind;
        std::map<QString, int> attempts;
    } steps[] = {
        {"the first mesh", {MAIN, HALL}, {"--accept-new-units"}, 0, "", {{"main", 2}}},
        {"the second mesh, not accepted",
         {SECOND_HOME, SHED},
         {},
         1,
         "not_accepted",
         {{"home2", 0}, {"shed", 0}}},
        {"the second mesh, accepted",
         {SECOND_HOME, SHED},
         {"--accept-new-units"},
         0,
         "",
         {{"home2", 2}, {"shed", 1}}},
        {"the second mesh again", {SECOND_HOME, SHED}, {}, 0, "", {{"home2", 2}, {"shed", 1}}},
        {"the first mesh again", {MAIN, HALL}, {}, 0, "", {{"main", 2}, {"hall", 1}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        mesh.start(step.units);
        const Program run = mesh.update_with(step.more);
        EXPECT_EQ(run.exit_code, step.exit_code) << run.err.toStdString();
        EXPECT_EQ(error_kind(checked_report(run.out)), step.kind) << run.out.toStdString();
        for (const auto& [unit, attempts] : step.attempts)
            EXPECT_EQ(mesh.password_attempts(unit), attempts) << unit.toStdString();
    }
    QFile roster(mesh.roster());
    ASSERT_TRUE(roster.open(QIODevice::ReadOnly));
    const QByteArray text = roster.readAll();
    EXPECT_EQ(text.count(" main "), 2) << text.toStdString();
    EXPECT_EQ(text.count(" satellite "), 2) << text.toStdString();
    mesh.sim->stop();
}

// Updated from a version that pinned one main unit per account (the file main_units): the
// account keeps its main unit's key, so a twin posing as it while the real one is off is asked
// about (no password), not trusted on first use; the real one is known without a question.
TEST(CliTrust, AnEarlierVersionsPinnedMainUnitStaysTheAccounts) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    Claimants mesh;
    mesh.start({MAIN, HALL});
    const QByteArray key =
        qrxv2::Roster::key_shown_by(QStringLiteral("127.0.0.1"), uint16_t(MAIN.port), 10);
    ASSERT_FALSE(key.isEmpty());
    const QString folder = QDir(mesh.data).filePath(QStringLiteral("sarn-k7-update-assistant"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(OWNER.toUtf8(), QCryptographicHash::Md5).toHex());
    {
        QFile old(QDir(folder).filePath(QStringLiteral("main_units")));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(digest.toLatin1() + ' ' + key + " [127.0.0.1]:" + QByteArray::number(MAIN.port) +
                  '\n');
        old.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }

    mesh.start({TWIN});
    const Program twin = mesh.update_with({});
    EXPECT_EQ(twin.exit_code, 1) << twin.err.toStdString();
    EXPECT_EQ(error_kind(checked_report(twin.out)), "not_accepted") << twin.out.toStdString();
    EXPECT_EQ(mesh.password_attempts("twin"), 0);

    // The hall was never pinned: it is new, and the main unit is updated without it.
    mesh.start({MAIN, HALL});
    const Program real = mesh.update_with({});
    EXPECT_EQ(real.exit_code, 1) << real.err.toStdString();
    const std::map<int, QString> outcomes = outcomes_of(real);
    EXPECT_EQ(outcomes.count(MAIN.port) ? outcomes.at(MAIN.port) : QString(), "updated")
        << real.out.toStdString();
    EXPECT_EQ(outcomes.count(HALL.port) ? outcomes.at(HALL.port) : QString(), "not_accepted");
    EXPECT_EQ(mesh.password_attempts("main"), 2);  // its login and its upload
    EXPECT_EQ(mesh.password_attempts("hall"), 0);
    mesh.sim->stop();
}

// A roster that another user could have written (or that points elsewhere) decides nothing: it
// is neither read nor written, the run says which file and how to make it safe, with its own
// kind and exit code, and no password goes out.
TEST(CliTrust, ARosterOthersCouldChangeIsRefusedBeforeAnyPassword) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    Claimants mesh;
    mesh.start({MAIN});
    ASSERT_EQ(mesh.update().exit_code, 0);
    const QString roster = mesh.roster();
    const QString copy = roster + QStringLiteral(".real");
    const struct {
        const char* name;
        std::function<void()> spoil;
        std::function<void()> mend;
        const char* said;
    } rows[] = {
        {"writable by others",
         [&] { QFile::setPermissions(roster, QFile::permissions(roster) | QFile::WriteOther); },
         [&] { QFile::setPermissions(roster, QFile::ReadOwner | QFile::WriteOwner); },
         "chmod go-w"},
        {"a symbolic link",
         [&] {
             QFile::rename(roster, copy);
             QFile::link(copy, roster);
         },
         [&] {
             QFile::remove(roster);
             QFile::rename(copy, roster);
         },
         "replace the link"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.spoil();
        mesh.start({MAIN});
        const Program run = mesh.update();
        EXPECT_EQ(run.exit_code, 77) << run.err.toStdString();
        EXPECT_EQ(error_kind(checked_report(run.out)), "unsafe_store") << run.out.toStdString();
        EXPECT_TRUE(run.err.contains(roster.toUtf8())) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(row.said)) << run.err.toStdString();
        EXPECT_EQ(mesh.password_attempts("main"), 0);
        row.mend();
    }
    mesh.start({MAIN});
    EXPECT_EQ(mesh.update().exit_code, 0) << "made safe, it is used again";
    mesh.sim->stop();
}

// Installers and fleets accept a site's units once: the accept command shows each unit by its
// key (a key exchange alone: no unit gets a password), records the ones accepted, and later
// updates send them the password without asking; roster lists them and forgets one.
TEST(CliTrust, AcceptRecordsUnitsByTheirKeysAndSendsNoPassword) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    Claimants mesh;
    mesh.start({MAIN, HALL});
    const QStringList accept{"accept", "--email", OWNER};
    const auto statuses = [](const QJsonObject& doc) {
        std::map<int, QString> by_port;
        for (const QJsonValue& v : doc["units"].toArray())
            by_port[v["port"].toInt()] = v["status"].toString();
        return by_port;
    };
    int code = -1;
    QJsonObject doc = mesh.json_of(accept, &code);
    EXPECT_EQ(code, 1) << "nobody to ask: nothing accepted";
    EXPECT_EQ(statuses(doc),
              (std::map<int, QString>{{MAIN.port, "not_accepted"}, {HALL.port, "not_accepted"}}));
    doc = mesh.json_of(accept + QStringList{"--yes"}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(statuses(doc),
              (std::map<int, QString>{{MAIN.port, "accepted"}, {HALL.port, "accepted"}}));
    EXPECT_EQ(mesh.password_attempts("main"), 0);
    EXPECT_EQ(mesh.password_attempts("hall"), 0);
    doc = mesh.json_of(accept, &code);
    EXPECT_EQ(code, 0) << "every unit found is known now";

    doc = mesh.json_of({"roster", "--email", OWNER}, &code);
    EXPECT_EQ(code, 0);
    const QJsonArray meshes = doc["meshes"].toArray();
    ASSERT_EQ(meshes.size(), 1) << QJsonDocument(doc).toJson().toStdString();
    const QJsonArray satellites = meshes[0]["satellites"].toArray();
    ASSERT_EQ(satellites.size(), 1);
    EXPECT_EQ(satellites[0]["port"].toInt(), HALL.port);
    const QString hall_key = satellites[0]["fingerprint"].toString();
    EXPECT_TRUE(hall_key.startsWith("SHA256:"));

    mesh.start({MAIN, HALL});
    Program run = mesh.update_with({});
    EXPECT_EQ(run.exit_code, 0) << run.err.toStdString();
    EXPECT_EQ(mesh.password_attempts("hall"), 1);

    mesh.json_of({"roster", "--email", OWNER, "--forget", hall_key}, &code);
    EXPECT_EQ(code, 0);
    mesh.json_of({"roster", "--email", OWNER, "--forget", hall_key}, &code);
    EXPECT_EQ(code, 1) << "nothing left to forget";
    mesh.start({MAIN, HALL});
    run = mesh.update_with({});
    EXPECT_EQ(run.exit_code, 1) << "forgotten, the satellite is new again";
    EXPECT_EQ(mesh.password_attempts("hall"), 0);
    mesh.sim->stop();
}

// A scan with the owner's account shows each unit's host key from a key exchange alone (no unit
// gets a password) and whether the account's roster accepted it; a unit whose SSH port is closed
// has no fingerprint and says why. Without the account the scan opens no SSH session at all.
TEST(CliTrust, AScanWithTheAccountShowsEachUnitsKeyAndWhetherItIsAccepted) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    Claimants mesh;
    mesh.start({MAIN, HALL});
    int code = -1;
    mesh.json_of({"accept", "--email", OWNER, "--yes"}, &code);
    ASSERT_EQ(code, 0);
    const int closed_port = FIRST_SSH_PORT + 9;  // nothing listens there
    const ClaimUnit fresh{"fresh", "slave", "127.0.0.1", FIRST_SSH_PORT + 3};
    const ClaimUnit shut{
        "shut",
        "slave",
        "127.0.0.1",
        FIRST_SSH_PORT + 4,
        {{"discovery_result", QJsonObject{{"qrx_port", QJsonArray{closed_port}}}}}};
    mesh.start({MAIN, HALL, fresh, shut});
    const auto scan = [&](const QStringList& more) {
        test::RunOptions options{mesh.data};
        options.while_waiting = [&] {
            mesh.sim->wait_for_line(QStringLiteral("\u0001 no such line"), 1);
        };
        return run_program(QStringList{"scan", "--json"} + more, {}, options);
    };
    const Program plain = scan({});
    ASSERT_EQ(plain.exit_code, 0) << plain.err.toStdString();
    for (const QJsonValue& v : checked_report(plain.out)["units"].toArray()) {
        EXPECT_FALSE(v.toObject().contains("fingerprint"));
        EXPECT_FALSE(v.toObject().contains("accepted"));
    }

    const Program keyed = scan({"--email", OWNER});
    ASSERT_EQ(keyed.exit_code, 0) << keyed.err.toStdString();
    std::map<int, QJsonObject> by_port;
    for (const QJsonValue& v : checked_report(keyed.out)["units"].toArray())
        by_port[v["port"].toInt()] = v.toObject();
    const struct {
        const char* name;
        int port;
        bool fingerprint;
        bool accepted;
    } rows[] = {
        {"main unit in the roster", MAIN.port, true, true},
        {"satellite in the roster", HALL.port, true, true},
        {"new satellite", fresh.port, true, false},
        {"SSH port closed", closed_port, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(by_port.count(row.port), 1u) << keyed.out.toStdString();
        const QJsonObject unit = by_port[row.port];
        EXPECT_EQ(unit["accepted"], QJsonValue(row.accepted));
        if (row.fingerprint) {
            EXPECT_TRUE(unit["fingerprint"].toString().startsWith("SHA256:"));
            EXPECT_FALSE(unit.contains("error"));
        } else {
            EXPECT_TRUE(unit["fingerprint"].isNull());
            EXPECT_EQ(unit["error_kind"].toString(), "connection");
            EXPECT_TRUE(unit["error"].toString().contains(QString::number(closed_port)))
                << unit["error"].toString().toStdString();
        }
    }
    EXPECT_NE(by_port[MAIN.port]["fingerprint"], by_port[fresh.port]["fingerprint"]);

    // Accepting the same mesh: a unit whose key was never seen is not in the roster, and says so.
    const QJsonObject accepted = mesh.json_of({"accept", "--email", OWNER, "--yes"}, &code);
    EXPECT_EQ(code, 1) << "a unit that could not be reached is not in the roster";
    std::map<int, QJsonObject> status_by_port;
    for (const QJsonValue& v : accepted["units"].toArray())
        status_by_port[v["port"].toInt()] = v.toObject();
    EXPECT_EQ(status_by_port[MAIN.port]["status"].toString(), "known");
    EXPECT_EQ(status_by_port[fresh.port]["status"].toString(), "accepted");
    EXPECT_EQ(status_by_port[closed_port]["status"].toString(), "unreachable");
    EXPECT_TRUE(
        status_by_port[closed_port]["error"].toString().contains(QString::number(closed_port)));
    for (const char* unit : {"main", "hall", "fresh", "shut"})
        EXPECT_EQ(mesh.password_attempts(unit), 0) << unit;
    mesh.sim->stop();
}

}  // namespace
