// sarn-k7-update as a person at a terminal meets it: runs in a real pseudo-terminal (a tmux
// window of a given size) against a simulated mesh, where the final screen must hold the whole
// report, no line wider than the window, and the question before the update; the firmware
// name rule; help per command and its suggestions; the manual page as man renders it; and the
// bash completion through bash itself.
#include "cli_program.h"

#include "support/private_network.h"
#include "support/temp_dir.h"
#include "support/unitsim_process.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <functional>
#include <map>
#include <memory>

namespace {

using test::checked_report;
using test::error_kind;
using test::FIRST_SSH_PORT;
using test::OWNER;
using test::PASSWORD;
using test::Program;
using test::run_program;

QString write_file(const test::TempDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.file(name);
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
    return path;
}

// A single-quoted word for sh.
QString quoted(const QString& word) {
    QString w = word;
    w.replace('\'', QStringLiteral("'\\''"));
    return '\'' + w + '\'';
}

#ifndef _WIN32
// Runs a tool and waits for it (within 10 seconds); its standard output, or nothing on failure.
std::optional<QByteArray> tool(const QString& program, const QStringList& args,
                               const QStringList& environment = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& pair : environment)
        env.insert(pair.section('=', 0, 0), pair.section('=', 1));
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished();
        return std::nullopt;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return p.readAllStandardOutput();
}

// A tmux server of the test's own (its socket in a temporary folder, no configuration read)
// with one window of the given size running `command`; the server ends with the object.
class TerminalWindow {
public:
    TerminalWindow(int columns, int rows, const QString& command)
        : socket_(dir_.file(QStringLiteral("tmux.socket"))) {
        started_ = run({"new-session", "-d", "-x", QString::number(columns), "-y",
                        QString::number(rows), command})
                       .has_value();
    }
    ~TerminalWindow() { run({"kill-server"}); }
    TerminalWindow(const TerminalWindow&) = delete;
    TerminalWindow& operator=(const TerminalWindow&) = delete;

    bool started() const { return started_; }

    // What the window shows; `joined`: a line that wrapped as one.
    QString screen(bool joined = false) {
        QStringList args{"capture-pane", "-p"};
        if (joined)
            args << "-J";
        return QString::fromUtf8(run(args).value_or(QByteArray()));
    }
    // Waits until the window shows `text`; `meanwhile` runs between looks.
    bool wait_for(const QString& text, int timeout_ms,
                  const std::function<void()>& meanwhile = {}) {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < timeout_ms) {
            if (screen().contains(text))
                return true;
            if (meanwhile)
                meanwhile();
            QThread::msleep(100);
        }
        return false;
    }
    void keys(const QStringList& keys) { run(QStringList{"send-keys"} + keys); }

private:
    std::optional<QByteArray> run(const QStringList& args) {
        return tool(QStringLiteral("tmux"), QStringList{"-f", "/dev/null", "-S", socket_} + args);
    }

    test::TempDir dir_;
    QString socket_;
    bool started_ = false;
};

// The last line of `screen` that holds `text`, or -1.
int line_with(const QStringList& lines, const QString& text) {
    for (int i = int(lines.size()) - 1; i >= 0; --i)
        if (lines[i].contains(text))
            return i;
    return -1;
}

#endif

// The first line of `lines` that holds `text`, or -1.
int line_of(const QStringList& lines, const char* text) {
    for (int i = 0; i < lines.size(); ++i)
        if (lines[i].contains(QLatin1String(text)))
            return i;
    return -1;
}

// The five-unit mesh of the terminal runs: three units that take the image, one that refuses
// it, one of another model.
struct FiveUnitMesh {
    struct Member {
        const char* name;
        const char* role;
        const char* model;
        const char* hw;
        QJsonObject faults;
        const char* outcome;
    };
    const std::vector<Member> members{
        {"main", "master", "K7", "1.0", {}, "updated"},
        {"hall", "slave", "K7", "2.0", {}, "updated"},
        {"attic", "slave", "K7", "3.0", {}, "updated"},
        {"porch",
         "slave",
         "K7",
         "2.0",
         {{"upgrade_error", QJsonObject{{"error_code", 12}, {"message", "flash write protected"}}}},
         "refused"},
        {"garage", "slave", "K5", "1.0", {}, "not_updatable"},
    };
    test::TempDir dir;
    QString data = dir.file(QStringLiteral("data"));
    QByteArray bytes;
    QString image;
    QString password_file = write_file(dir, QStringLiteral("password"), PASSWORD.toUtf8() + "\n");
    std::unique_ptr<test::UnitsimProcess> mesh;

    // `slow_ms`: every unit answers each packet this late, so that an upload of `chunks`
    // chunks takes a while.
    // `faults`: by unit name, in place of the member's own.
    explicit FiveUnitMesh(size_t units = 5, int slow_ms = 0, int chunks = 2,
                          const std::map<QString, QJsonObject>& faults_of = {})
        : bytes(test::image_bytes(chunks * 8156 + 77)) {
        image = write_file(dir, QStringLiteral("firmware.bin"), bytes);
        QList<QJsonObject> described;
        for (size_t i = 0; i < units; ++i) {
            const Member& m = members[i];
            QJsonObject faults = faults_of.count(m.name) ? faults_of.at(m.name) : m.faults;
            if (slow_ms > 0)
                faults.insert("slow_answer_ms", slow_ms);
            described << test::mesh_unit(m.name, m.role, m.model, m.hw,
                                         {{"ip", "127.0.0.1"},
                                          {"qrx_port", FIRST_SSH_PORT + int(i)},
                                          {"owner_email", OWNER},
                                          {"password", PASSWORD},
                                          {"reboot_seconds", 1},
                                          {"faults", faults}});
        }
        mesh = std::make_unique<test::UnitsimProcess>(test::mesh_of(described),
                                                      test::on_the_discovery_port());
        mesh->start();
    }

    // The shell command of a terminal window: the update with the password from a file (the
    // terminal stays the terminal), then its exit status, then a pause that keeps the window.
    QString command(const QStringList& extra) const {
        QStringList words{
            quoted(SARN_CLI_PATH), "update", quoted(image), "--email", OWNER, "--password-stdin",
            "--accept-new-units"};
        for (const QString& e : extra) words << quoted(e);
        // The shell outlives a Ctrl-C to tell the exit status (a caught signal is the default
        // again in the program).
        return QStringLiteral(
                   "trap : INT; XDG_DATA_HOME=%1 %2 < %3; echo \"[exit $?]\"; exec sleep 600")
            .arg(quoted(data), words.join(' '), quoted(password_file));
    }

    QString status_outcome(const QString& unit) const {
        QFile status(QDir(mesh->state_dir()).filePath(unit + QStringLiteral("/status.json")));
        if (!status.open(QIODevice::ReadOnly))
            return QStringLiteral("idle");
        return QJsonDocument::fromJson(status.readAll()).object()["outcome"].toString();
    }
};

#ifndef _WIN32

struct WindowCase {
    int columns;
    QStringList extra;
    bool interrupt = false;  // Ctrl-C once the uploads run
};

void PrintTo(const WindowCase& c, std::ostream* os) {
    *os << c.columns << " columns " << c.extra.join(' ').toStdString();
}

class CliTerminal : public ::testing::TestWithParam<WindowCase> {};

// With -y nothing is asked; when the run ends the progress block is drawn once more, then the
// report follows whole, and no line (report, progress or message) is wider than the window.
TEST_P(CliTerminal, TheFinalScreenHoldsTheWholeReport) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    const WindowCase& c = GetParam();
    FiveUnitMesh five(5, c.interrupt ? 150 : 0, c.interrupt ? 40 : 2);
    TerminalWindow window(c.columns, 60, five.command(QStringList{"-y"} + c.extra));
    ASSERT_TRUE(window.started());
    const auto drain = [&] { five.mesh->count_lines("upgrade"); };
    if (c.interrupt) {
        ASSERT_TRUE(five.mesh->wait_for_lines(QStringLiteral("upgrade started"), 2, 60000))
            << window.screen().toStdString();
        window.keys({"C-c"});
    }
    ASSERT_TRUE(window.wait_for("[exit ", 90000, drain)) << window.screen().toStdString();
    const QString screen = window.screen();
    SCOPED_TRACE(screen.toStdString());
    // One unit refused the image; an interrupt tells its own code.
    EXPECT_TRUE(screen.contains(c.interrupt ? "[exit 130]" : "[exit 1]"));
    EXPECT_FALSE(screen.contains("[y/N]"));
    EXPECT_FALSE(screen.contains("Sanitizer") || screen.contains("runtime error:"));

    const QStringList lines = screen.split('\n');
    // The terminal's "^C" runs into no other text.
    for (const QString& line : lines) {
        if (line.contains("^C")) {
            EXPECT_EQ(line.trimmed(), "^C");
        }
    }
    if (c.interrupt) {
        EXPECT_TRUE(screen.contains("Interrupted: the uploads are cut, the report follows"));
    }
    int heading = -1;
    for (int i = 0; i < lines.size() && heading < 0; ++i)
        if (lines[i].contains(QRegularExpression(QStringLiteral("^address +port +role "))))
            heading = i;
    ASSERT_GE(heading, 0);
    // The progress block (its lines name "address:port") came before the report, never inside.
    const int image_line = line_with(lines, QStringLiteral("image: "));
    EXPECT_GT(image_line, heading);
    EXPECT_LT(line_with(lines.mid(0, image_line), QStringLiteral("127.0.0.1:")), heading);
    EXPECT_GE(line_with(lines, QStringLiteral("127.0.0.1:%1").arg(FIRST_SSH_PORT)), 0);
    for (size_t i = 0; i < five.members.size(); ++i) {
        const QString outcome = !c.interrupt ? QString::fromLatin1(five.members[i].outcome)
                                : QLatin1String(five.members[i].model) == QLatin1String("K7")
                                    ? QStringLiteral("(interrupted|not_started|updated|refused)")
                                    : QStringLiteral("not_updatable");
        const QRegularExpression row(QStringLiteral("^127\\.0\\.0\\.1 +%1 .* %2( |$)")
                                         .arg(FIRST_SSH_PORT + int(i))
                                         .arg(outcome));
        bool shown = false;
        for (int k = heading + 1; k < image_line; ++k)
            shown = shown || row.match(lines[k]).hasMatch();
        EXPECT_TRUE(shown) << five.members[i].name;
    }
    if (c.extra.contains("--wait-reboot")) {
        EXPECT_TRUE(lines[heading].contains("back after"));
    }
    // The refusing unit's progress line starts with its reason in its own words.
    if (!c.interrupt) {
        const int porch = line_with(lines.mid(0, heading),
                                    QStringLiteral("127.0.0.1:%1 ").arg(FIRST_SSH_PORT + 3));
        ASSERT_GE(porch, 0);
        ASSERT_LT(porch, heading);
        EXPECT_TRUE(lines[porch].contains("refused: \"flash write protected\""));
    }
    // After the table, the closing sentence: what happened, what to do, the exit status.
    const QString closing = lines.mid(image_line + 1).join(' ').simplified();
    if (c.interrupt) {
        EXPECT_TRUE(closing.contains("exit status 130 (a signal or Ctrl-C ended the run)."));
    } else {
        EXPECT_TRUE(closing.contains(
            QStringLiteral(
                "3 units were updated; 127.0.0.1:%1 refused the image (\"flash write "
                "protected\", error_code 12): see to what the unit says, then run again; "
                "1 unit of another model or hardware version was left alone; exit status "
                "1 (not every unit was updated).")
                .arg(FIRST_SSH_PORT + 3)));
    }
    for (const QString& line : window.screen(true).split('\n')) {
        QString shown = line;
        while (shown.endsWith(' ')) shown.chop(1);
        EXPECT_LE(shown.size(), c.columns) << shown.toStdString();
    }
    five.mesh->stop();
}

INSTANTIATE_TEST_SUITE_P(Widths, CliTerminal,
                         ::testing::Values(WindowCase{80, {}},
                                           WindowCase{130, {"--wait-reboot", "10"}},
                                           WindowCase{80, {}, true}),
                         [](const ::testing::TestParamInfo<WindowCase>& info) {
                             return "columns_" + std::to_string(info.param.columns) +
                                    (info.param.interrupt ? "_interrupted" : "");
                         });

// A satellite whose uploads all fail holds the main unit back: its line and the table say why,
// and the last lines say what to do, at either width.
class CliTerminalHeldBack : public ::testing::TestWithParam<int> {};

TEST_P(CliTerminalHeldBack, TheLastLinesNameTheSatelliteToFix) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    FiveUnitMesh three(3, 0, 2, {{"hall", QJsonObject{{"close_after_chunk", 2}}}});
    TerminalWindow window(GetParam(), 50, three.command({"-y", "--retries", "0"}));
    ASSERT_TRUE(window.started());
    ASSERT_TRUE(window.wait_for("[exit ", 60000)) << window.screen().toStdString();
    const QStringList lines = window.screen().split('\n');
    SCOPED_TRACE(lines.join('\n').toStdString());
    const int image_line = line_with(lines, QStringLiteral("image: "));
    ASSERT_GE(image_line, 0);
    const QString main_line = lines[line_with(lines.mid(0, image_line),
                                              QStringLiteral("127.0.0.1:%1 ").arg(FIRST_SSH_PORT))];
    EXPECT_TRUE(main_line.contains(
        QStringLiteral("held back: 127.0.0.1:%1 was not updated").arg(FIRST_SSH_PORT + 1)));
    const QString closing = lines.mid(image_line + 1).join(' ').simplified();
    EXPECT_TRUE(
        closing.contains(QStringLiteral("1 unit was updated; the upload to 127.0.0.1:%1 failed (")
                             .arg(FIRST_SSH_PORT + 1)));
    EXPECT_TRUE(closing.contains(
        QStringLiteral("the main unit 127.0.0.1:%1 was held back, unchanged, because 127.0.0.1:%2 "
                       "was not updated: fix 127.0.0.1:%2 and run again; exit status 1 (not every "
                       "unit was updated). [exit 1]")
            .arg(FIRST_SSH_PORT)
            .arg(FIRST_SSH_PORT + 1)));
    three.mesh->stop();
}

INSTANTIATE_TEST_SUITE_P(Widths, CliTerminalHeldBack, ::testing::Values(80, 130),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "columns_" + std::to_string(info.param);
                         });

// A slow upload shows time move: its share, bytes, a rate over the last seconds (never 0 while
// bytes move) and the time left, and a line for the whole run, within the window's width. Without
// a terminal the same upload tells its progress at every tenth.
class CliTerminalSlowUnit : public ::testing::TestWithParam<int> {};

TEST_P(CliTerminalSlowUnit, ShowsRateAndTimeLeft) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    FiveUnitMesh slow(2, 120, 40);
    TerminalWindow window(GetParam(), 30, slow.command({"-y"}));
    ASSERT_TRUE(window.started());
    const QRegularExpression moving(
        QStringLiteral("^127\\.0\\.0\\.1:%1 satellite +\\d+% [\\d.]+ (B|KiB) *\\/[\\d.]+ KiB "
                       "([1-9][\\d.]*|0\\.\\d*[1-9]\\d*) (B|KiB|MiB)/s \\d+:\\d\\d left")
            .arg(FIRST_SSH_PORT + 1),
        QRegularExpression::MultilineOption);
    QElapsedTimer waited;
    waited.start();
    QString seen;
    while (waited.elapsed() < 60000 && !moving.match(seen).hasMatch()) {
        seen = window.screen();
        slow.mesh->count_lines("upgrade");
        QThread::msleep(100);
    }
    EXPECT_TRUE(moving.match(seen).hasMatch()) << seen.toStdString();
    EXPECT_TRUE(seen.contains(QRegularExpression(QStringLiteral("^all: +\\d+% .* left"),
                                                 QRegularExpression::MultilineOption)))
        << seen.toStdString();
    for (const QString& line : seen.split('\n')) {
        QString shown = line;
        while (shown.endsWith(' ')) shown.chop(1);
        EXPECT_LE(shown.size(), GetParam()) << shown.toStdString();
    }
    ASSERT_TRUE(window.wait_for("[exit ", 90000, [&] { slow.mesh->count_lines("upgrade"); }))
        << window.screen().toStdString();
    EXPECT_TRUE(window.screen().contains("[exit 0]")) << window.screen().toStdString();

    if (GetParam() == 80) {
        const Program piped =
            run_program({"update", slow.image, "--email", OWNER, "--password-stdin", "--output",
                         slow.dir.file("report.txt")},
                        PASSWORD.toUtf8() + "\n", slow.data);
        EXPECT_EQ(piped.exit_code, 0) << piped.err.toStdString();
        const QString err = QString::fromUtf8(piped.err);
        // A line at every tenth: chunks are coarser than a tenth here, so nine of them.
        EXPECT_EQ(err.count(QRegularExpression(
                      QStringLiteral("127\\.0\\.0\\.1:%1 satellite: \\d+% .* left \\(")
                          .arg(FIRST_SSH_PORT + 1))),
                  9)
            << err.toStdString();
        EXPECT_TRUE(err.contains(" left (")) << err.toStdString();
    }
    slow.mesh->stop();
}

INSTANTIATE_TEST_SUITE_P(Widths, CliTerminalSlowUnit, ::testing::Values(80, 130),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "columns_" + std::to_string(info.param);
                         });

// Without -y the plan is shown and the question asked on the terminal; "n" sends nothing and
// exits 0 with every planned unit not_started.
TEST(CliTerminalQuestion, NoSendsNothing) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    FiveUnitMesh mesh(3);
    TerminalWindow window(80, 40, mesh.command({}));
    ASSERT_TRUE(window.started());
    ASSERT_TRUE(window.wait_for("Update 3 units? [y/N]", 60000)) << window.screen().toStdString();
    const QString asked = window.screen();
    EXPECT_TRUE(asked.contains("image: firmware.bin, 16389 bytes, CRC-32 ")) << asked.toStdString();
    // The units in their order: the satellites together, then the main unit.
    const QStringList plan = asked.split('\n');
    const int together = line_with(plan, QStringLiteral("  first, together:"));
    const int then = line_with(plan, QStringLiteral("  then, once every satellite is updated:"));
    ASSERT_GE(together, 0) << asked.toStdString();
    ASSERT_EQ(then, together + 3) << asked.toStdString();
    EXPECT_TRUE(plan[then + 1].startsWith(
        QStringLiteral("    127.0.0.1:%1  main unit").arg(FIRST_SSH_PORT)))
        << asked.toStdString();
    window.keys({"n", "Enter"});
    ASSERT_TRUE(window.wait_for("[exit ", 30000)) << window.screen().toStdString();
    const QString screen = window.screen();
    EXPECT_TRUE(screen.contains("[exit 0]")) << screen.toStdString();
    EXPECT_EQ(screen.count(QRegularExpression(QStringLiteral("\\bnot_started\\b"))), 3)
        << screen.toStdString();
    for (const char* unit : {"main", "hall", "attic"}) {
        EXPECT_EQ(mesh.status_outcome(unit), "idle") << unit;
    }
    EXPECT_EQ(mesh.mesh->count_lines(QStringLiteral("upgrade started")), 0);
    mesh.mesh->stop();
}

// A main unit whose key changed: the run says so once, with the command that forgets the old
// key; that command, pasted into bash as printed (failglob: a bracket left bare fails), forgets
// it, and the next run gets through.
class CliTerminalPrintedFix : public ::testing::TestWithParam<int> {};

TEST_P(CliTerminalPrintedFix, TheForgetItPrintsWorksWhenPasted) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    FiveUnitMesh mesh(2);
    write_file(mesh.dir, QStringLiteral("data/sarn-k7-update-assistant/known_hosts"),
               test::foreign_key_line(FIRST_SSH_PORT));
    {
        TerminalWindow window(GetParam(), 40, mesh.command({"-y"}));
        ASSERT_TRUE(window.started());
        ASSERT_TRUE(window.wait_for("[exit ", 60000)) << window.screen().toStdString();
        const QString screen = window.screen(true);
        SCOPED_TRACE(screen.toStdString());
        EXPECT_TRUE(screen.contains("[exit 3]"));
        EXPECT_EQ(screen.count("forget its old key"), 1);
        const QRegularExpressionMatch printed =
            QRegularExpression(
                QStringLiteral("forget its old key with: (sarn-k7-update forget .*)$"),
                QRegularExpression::MultilineOption)
                .match(screen);
        ASSERT_TRUE(printed.hasMatch());
        const QString command = printed.captured(1).trimmed();
        const auto pasted =
            tool(QStringLiteral("bash"), {"--norc", "-O", "failglob", "-c", command},
                 {"PATH=" + QFileInfo(SARN_CLI_PATH).path() + ":/usr/bin:/bin",
                  "XDG_DATA_HOME=" + mesh.data});
        EXPECT_TRUE(pasted.has_value()) << command.toStdString();
    }
    TerminalWindow again(GetParam(), 40, mesh.command({"-y"}));
    ASSERT_TRUE(again.started());
    ASSERT_TRUE(again.wait_for("[exit ", 60000)) << again.screen().toStdString();
    EXPECT_TRUE(again.screen().contains("[exit 0]")) << again.screen().toStdString();
    mesh.mesh->stop();
}

INSTANTIATE_TEST_SUITE_P(Widths, CliTerminalPrintedFix, ::testing::Values(80, 130),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "columns_" + std::to_string(info.param);
                         });

// A mistyped password is asked again on the terminal, as sudo does, up to three tries; the third
// wrong one ends the run (exit 3). With --password-stdin nothing is asked again.
class CliTerminalPassword : public ::testing::TestWithParam<int> {};

TEST_P(CliTerminalPassword, AWrongPasswordIsAskedAgainUpToThreeTimes) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    FiveUnitMesh two(2);
    const auto typed_run = [&](const QStringList& passwords, const char* exit_status) {
        TerminalWindow window(
            GetParam(), 40,
            QStringLiteral("XDG_DATA_HOME=%1 %2 update %3 --email %4 -y --accept-new-units; echo "
                           "\"[exit $?]\"; "
                           "exec sleep 600")
                .arg(quoted(two.data), quoted(SARN_CLI_PATH), quoted(two.image), OWNER));
        ASSERT_TRUE(window.started());
        for (int i = 0; i < passwords.size(); ++i) {
            // The prompt for this try is on screen (the earlier ones scrolled up with it).
            QElapsedTimer waited;
            waited.start();
            while (window.screen().count("Password for owner@example.com:") < i + 1 &&
                   waited.elapsed() < 30000)
                QThread::msleep(100);
            ASSERT_EQ(window.screen().count("Password for owner@example.com:"), i + 1)
                << window.screen().toStdString();
            window.keys({"-l", passwords[i]});
            window.keys({"Enter"});
        }
        ASSERT_TRUE(window.wait_for("[exit ", 60000)) << window.screen().toStdString();
        const QString screen = window.screen();
        EXPECT_TRUE(screen.contains(exit_status)) << screen.toStdString();
        EXPECT_EQ(screen.count("Sorry, try again."), passwords.size() - 1) << screen.toStdString();
        EXPECT_EQ(screen.count("Password for owner@example.com:"), passwords.size());
        EXPECT_FALSE(screen.contains(PASSWORD)) << "echoed";
    };
    typed_run({"wrong-1", "wrong-2", PASSWORD}, "[exit 0]");
    typed_run({"wrong-1", "wrong-2", "wrong-3"}, "[exit 3]");

    const Program piped = run_program({"update", two.image, "--email", OWNER, "--password-stdin"},
                                      "wrong\n", two.data);
    EXPECT_EQ(piped.exit_code, 3);
    EXPECT_FALSE(piped.err.contains("try again")) << piped.err.toStdString();
    two.mesh->stop();
}

INSTANTIATE_TEST_SUITE_P(Widths, CliTerminalPassword, ::testing::Values(80, 130),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "columns_" + std::to_string(info.param);
                         });

// Ctrl-C at the password prompt: the message comes on a line of its own.
TEST(CliTerminalQuestion, InterruptAtThePasswordPromptEndsItsLine) {
    test::TempDir dir;
    const QString image = write_file(dir, QStringLiteral("fw.bin"), "image");
    TerminalWindow window(
        80, 20,
        // The shell outlives the Ctrl-C (a caught signal is the default
        // again in the program) to tell the exit status.
        QStringLiteral("trap : INT; XDG_DATA_HOME=%1 %2 update %3 --email %4; "
                       "echo \"[exit $?]\"; exec sleep 600")
            .arg(quoted(dir.file("data")), quoted(SARN_CLI_PATH), quoted(image), OWNER));
    ASSERT_TRUE(window.started());
    ASSERT_TRUE(window.wait_for("Password for owner@example.com:", 20000))
        << window.screen().toStdString();
    window.keys({"C-c"});
    ASSERT_TRUE(window.wait_for("[exit ", 20000)) << window.screen().toStdString();
    const QStringList lines = window.screen().split('\n');
    const int message = line_with(lines, QStringLiteral("interrupted while the password was read"));
    ASSERT_GE(message, 0) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[message].startsWith("sarn-k7-update: ")) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.join('\n').contains("[exit 130]"));
}

#endif

// A name that is not a firmware file's is refused before anything is sent (no discovery query
// reaches the mesh); with --force the same file goes to every unit.
TEST(CliImageName, ANameWithoutBinIsRefusedUnlessForced) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    FiveUnitMesh mesh(2);
    const QByteArray text = "not a firmware image\n";
    const QString readme = write_file(mesh.dir, QStringLiteral("firmware/readme.txt"), text);
    const QStringList args{"update",           readme,   "--email",           OWNER,
                           "--password-stdin", "--json", "--accept-new-units"};
    const Program refused = run_program(args, PASSWORD.toUtf8() + "\n", mesh.data);
    EXPECT_EQ(refused.exit_code, 64) << refused.err.toStdString();
    EXPECT_EQ(error_kind(checked_report(refused.out)), "image_unreadable");
    EXPECT_TRUE(refused.err.contains("--force")) << refused.err.toStdString();
    EXPECT_EQ(mesh.mesh->count_lines(QStringLiteral("discovery query from")), 0);

    const Program forced =
        run_program(args + QStringList{"--force"}, PASSWORD.toUtf8() + "\n", mesh.data);
    EXPECT_EQ(forced.exit_code, 0) << forced.err.toStdString();
    EXPECT_TRUE(forced.err.contains("warning:")) << forced.err.toStdString();
    EXPECT_GT(mesh.mesh->count_lines(QStringLiteral("discovery query from")), 0);
    for (const char* unit : {"main", "hall"}) {
        QFile stored(QDir(mesh.mesh->state_dir()).filePath(unit + QStringLiteral("/firmware.bin")));
        EXPECT_TRUE(stored.open(QIODevice::ReadOnly) && stored.readAll() == text) << unit;
    }
    mesh.mesh->stop();
}

// --help sums the commands up, COMMAND --help (and help COMMAND) tells that one command, and a
// mistyped command or option is answered with the nearest name of the table.
TEST(CliHelp, PerCommandAndSuggestions) {
    test::TempDir dir;
    const Program summary = run_program({"--help"}, {}, dir.path());
    EXPECT_EQ(summary.exit_code, 0);
    EXPECT_FALSE(summary.out.contains("fresh session")) << "an option's own help";
    EXPECT_LT(summary.out.count('\n'), 70);
    // The first screen (24 lines of 80 columns) holds the usage, the commands and where the rest
    // is; no line of any help is wider, and no usage line breaks inside an option.
    const QStringList first_screen = QString::fromUtf8(summary.out).split('\n').mid(0, 24);
    EXPECT_GE(line_of(first_screen, "Commands:"), 0);
#ifdef _WIN32
    EXPECT_GE(line_of(first_screen, "sarn-k7-update-manual.txt"), 0);
#else
    EXPECT_GE(line_of(first_screen, "manual page sarn-k7-update(1)"), 0);
#endif
    for (const QStringList& args :
         {QStringList{"--help"}, QStringList{"update", "--help"}, QStringList{"scan", "--help"},
          QStringList{"forget", "--help"}}) {
        const QString text = QString::fromUtf8(run_program(args, {}, dir.path()).out);
        for (const QString& line : text.split('\n')) {
            EXPECT_LE(line.size(), 80) << line.toStdString();
            if (line.startsWith("  sarn-k7-update ") || line.startsWith("Usage: ") ||
                line.startsWith("        [")) {
                EXPECT_EQ(line.count('['), line.count(']')) << line.toStdString();
            }
        }
    }
    const Program update = run_program({"update", "--help"}, {}, dir.path());
    EXPECT_EQ(update.exit_code, 0);
    for (const char* text : {"Usage: sarn-k7-update update IMAGE", "fresh session", "--yes",
                             "--force", "(2 by default)", "held_back",
#ifdef _WIN32
                             "report.schema.json in the program's folder",
#else
                             "share/doc/sarn-k7-update/report.schema.json",
#endif
                             "-q, --quiet"})
        EXPECT_TRUE(update.out.contains(text)) << text;
    EXPECT_FALSE(update.out.contains("forget HOST")) << update.out.toStdString();
    EXPECT_FALSE(update.out.contains("--timeout")) << "scan's option";
    EXPECT_EQ(run_program({"help", "update"}, {}, dir.path()).out, update.out);

    const struct {
        QStringList args;
        const char* suggestion;  // nullptr: none
    } rows[] = {
        {{"updat"}, "did you mean update?"},
        {{"sacn"}, "did you mean scan?"},
        {{"frobnicate"}, nullptr},
        {{"--hlep"}, "did you mean --help?"},
        {{"update", "fw.bin", "--emial", OWNER}, "did you mean --email?"},
        {{"scan", "--jsno"}, "did you mean --json?"},
        {{"scan", "--tiemout", "1"}, "did you mean --timeout?"},
        {{"scan", "--everything"}, nullptr},
        {{"help", "forgte"}, "did you mean forget?"},
    };
    for (const auto& row : rows) {
        const Program r = run_program(row.args, {}, dir.path());
        SCOPED_TRACE(row.args.join(' ').toStdString() + ": " + r.err.toStdString());
        EXPECT_EQ(r.exit_code, 64);
        if (row.suggestion) {
            EXPECT_TRUE(r.err.contains(row.suggestion));
        } else {
            EXPECT_FALSE(r.err.contains("did you mean"));
        }
    }
}

#ifndef _WIN32
// The manual page as man renders it (or, where man-db is not installed, groff as man runs it):
// no warning, every section, and the README's script among the examples (the two say the same).
TEST(CliManual, RendersWithoutWarningsAndHoldsEverySection) {
    const QString page = QStringLiteral(SARN_CLI_DIR "/sarn-k7-update.1");
    QProcess man;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MANWIDTH", "80");
    env.insert("LC_ALL", "C.UTF-8");
    man.setProcessEnvironment(env);
    if (!QStandardPaths::findExecutable(QStringLiteral("man")).isEmpty())
        man.start(QStringLiteral("man"), {"--warnings", "-l", page});
    else
        man.start(QStringLiteral("groff"), {"-man", "-Tutf8", "-ww", "-rLL=80n", page});
    ASSERT_TRUE(man.waitForFinished(20000));
    EXPECT_EQ(man.exitCode(), 0);
    EXPECT_EQ(QString::fromUtf8(man.readAllStandardError()), QString());
    const QString rendered = QString::fromUtf8(man.readAllStandardOutput());
    for (const char* section : {"NAME", "SYNOPSIS", "COMMANDS", "EXIT STATUS", "ENVIRONMENT",
                                "FILES", "EXAMPLES", "SEE ALSO"})
        EXPECT_TRUE(rendered.contains(QStringLiteral("\n%1\n").arg(section))) << section;
    for (const char* text : {"TERM", "XDG_DATA_HOME", "APPDATA", "known_hosts", "ssh-keygen"})
        EXPECT_TRUE(rendered.contains(text)) << text;
    // The same manual as text, as the Windows package holds it: every section, every line in 80
    // columns but the examples' commands, no roff left.
    QFile text_manual(QStringLiteral(SARN_CLI_DIR "/sarn-k7-update-manual.txt"));
    ASSERT_TRUE(text_manual.open(QIODevice::ReadOnly));
    const QString manual_text = QString::fromUtf8(text_manual.readAll());
    for (const char* section : {"NAME", "SYNOPSIS", "COMMANDS", "EXIT STATUS", "ENVIRONMENT",
                                "FILES", "EXAMPLES", "SEE ALSO"})
        EXPECT_TRUE(manual_text.contains(QStringLiteral("\n%1\n").arg(section))) << section;
    EXPECT_FALSE(manual_text.contains(QRegularExpression(QStringLiteral("^\\.[A-Z]|\\\\f|\\\\-"),
                                                         QRegularExpression::MultilineOption)));

    QFile source(page);
    QFile readme(QStringLiteral(SARN_SOURCE_DIR "/README.md"));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly) && readme.open(QIODevice::ReadOnly));
    QString roff = QString::fromUtf8(source.readAll());
    roff.replace(QStringLiteral("\\-"), QStringLiteral("-"))
        .replace(QStringLiteral("\\&"), QString())
        .replace(QStringLiteral("\\e"), QStringLiteral("\\"));
    const QString text = QString::fromUtf8(readme.readAll());
    const int start = text.indexOf(QStringLiteral("#!/bin/sh\n# Updates the mesh"));
    ASSERT_GE(start, 0);
    const QString script = text.mid(start, text.indexOf(QStringLiteral("```"), start) - start);
    EXPECT_TRUE(roff.contains(script.trimmed())) << script.toStdString();
}

// The bash completion, loaded into bash itself: what it offers after each word.
TEST(CliCompletion, OffersWhatEachWordTakes) {
    test::TempDir dir;
    QDir().mkpath(dir.file("old images"));
    QDir().mkpath(dir.file("notes"));
    for (const char* name : {"new image.bin", "firmware.bin", "readme.txt", "IMAGE.BIN"})
        write_file(dir, name, "x");
    const test::TempDir data_dir;
    const QString data = data_dir.path();
    write_file(data_dir, "sarn-k7-update-assistant/known_hosts",
               "[127.0.0.1]:10022 ssh-ed25519 AAAA\n[::1]:10023 ssh-ed25519 AAAA\n"
               "mesh-main.home.arpa ssh-ed25519 AAAA\n|1|hashed= ssh-ed25519 AAAA\n");
    const QString completion = QStringLiteral(SARN_CLI_DIR "/sarn-k7-update.bash-completion");

    // The words before the cursor, as bash splits them (":" breaks a word).
    const auto offered = [&](const QStringList& words, const QString& line) {
        QStringList quoted_words;
        for (const QString& w : words) quoted_words << quoted(w);
        const QString script =
            QStringLiteral(
                "source %1 && cd %2 && COMP_WORDBREAKS=$' \\t\\n\"\\'><=;|&(:' && "
                "COMP_WORDS=(%3) && COMP_CWORD=%4 && COMP_LINE=%5 && "
                "COMP_POINT=${#COMP_LINE}; _sarn_k7_update; "
                "printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort")
                .arg(quoted(completion), quoted(dir.path()), quoted_words.join(' '))
                .arg(words.size() - 1)
                .arg(quoted(line));
        const auto out = tool("bash", {"--norc", "--noprofile", "-c", script},
                              {"XDG_DATA_HOME=" + data, QStringLiteral("PATH=" SARN_CLI_DIR ":") +
                                                            qEnvironmentVariable("PATH")});
        EXPECT_TRUE(out.has_value()) << script.toStdString();
        QStringList replies = QString::fromUtf8(out.value_or("")).split('\n', Qt::SkipEmptyParts);
        replies.removeDuplicates();
        return replies;
    };
    const struct {
        QStringList words;
        QString line;  // empty: the words joined by blanks
        QStringList expected;
    } rows[] = {
        {{"sarn-k7-update", "upd"}, {}, {"update"}},
        {{"sarn-k7-update", "update", ""},
         {},
         {"firmware.bin", "new image.bin", "notes", "old images"}},
        {{"sarn-k7-update", "update", "new\\ i"}, {}, {"new image.bin"}},
        {{"sarn-k7-update", "update", "\"old"}, {}, {"old images"}},
        {{"sarn-k7-update", "update", "x.bin", "--output", "r"}, {}, {"readme.txt"}},
        {{"sarn-k7-update", "update", "x.bin", "--progress", ""}, {}, {"json", "text"}},
        {{"sarn-k7-update", "scan", "--interface", "l"}, {}, {"lo"}},
        {{"sarn-k7-update", "update", "--f"}, {}, {"--force"}},
        {{"sarn-k7-update", "forget", ""},
         {},
         {"127.0.0.1:10022", "[::1]:10023", "mesh-main.home.arpa"}},
        {{"sarn-k7-update", "forget", "127.0.0.1", ":", "100"},
         "sarn-k7-update forget 127.0.0.1:100",
         {"10022"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.words.join(' ').toStdString());
        const QString line = row.line.isEmpty() ? row.words.join(' ') : row.line;
        EXPECT_EQ(offered(row.words, line).join('|'), row.expected.join('|'));
    }
}

// The program's own answer (--complete-args), which the completion only shows: the kind, then
// the candidates, all from the command table and the known-hosts store's own reading.
TEST(CliCompletion, TheProgramAnswersFromItsTableAndStore) {
    test::TempDir dir;
    QDir().mkpath(dir.file("images"));
    for (const char* name : {"a.bin", "a.txt", "images/b.bin", ".hidden.bin"})
        write_file(dir, name, "x");
    const test::TempDir data;
    write_file(data, "sarn-k7-update-assistant/known_hosts",
               "# a comment\n"
               "[127.0.0.1]:10022 ssh-ed25519 AAAA\n"
               "[10.0.0.2]:10024,mesh-main.home.arpa ssh-ed25519 AAAA\n"
               "[fe80::1]:10023 ssh-ed25519 AAAA\n"
               "[127.0.0.1]:10022 ssh-rsa AAAA\n"
               "|1|c2FsdA==|aGFzaA== ssh-ed25519 AAAA\n"
               "@revoked [10.0.0.9]:10022 ssh-ed25519 AAAA\n"
               "\n");
    const QString d = dir.path() + '/';
    const struct {
        QString line;
        QString expected;  // the kind, then each candidate, "|" between
    } rows[] = {
        {"sarn-k7-update ", "words|scan|update|accept|roster|forget|help|--help|-h|--version"},
        {"sarn-k7-update --v", "words|--version"},
        {"sarn-k7-update help ", "words|scan|update|accept|roster|forget"},
        {"sarn-k7-update help update ", "words"},
        {"sarn-k7-update frobnicate ", "words"},
        {"sarn-k7-update roster --", "words|--email|--forget|--json|--output|--help"},
        {"sarn-k7-update update --pr", "words|--progress"},
        {"sarn-k7-update update a.bin --progress j", "words|json"},
        {"sarn-k7-update update --email ", "words"},
        {"sarn-k7-update update " + d, "files|" + d + "a.bin|" + d + "images"},
        {"sarn-k7-update update " + d + "images/", "files|" + d + "images/b.bin"},
        {"sarn-k7-update update " + d + ".", "files|" + d + ".hidden.bin"},
        {"sarn-k7-update update --output " + d + "a", "files|" + d + "a.bin|" + d + "a.txt"},
        {"sarn-k7-update forget ",
         "words|127.0.0.1:10022|10.0.0.2:10024|mesh-main.home.arpa|[fe80::1]:10023"},
        {"sarn-k7-update forget 1", "words|127.0.0.1:10022|10.0.0.2:10024"},
        {"sarn-k7-update forget 127.0.0.1:10022 ",
         "words|127.0.0.1:10022|10.0.0.2:10024|"
         "mesh-main.home.arpa|[fe80::1]:10023"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line.toStdString());
        const Program answer = run_program({"--complete-args", row.line}, {}, data.path());
        EXPECT_EQ(answer.exit_code, 0) << answer.err.toStdString();
        EXPECT_EQ(
            QString::fromUtf8(answer.out).split('\n', Qt::SkipEmptyParts).join('|').toStdString(),
            row.expected.toStdString());
    }
    // Quotes and backslashes are read as the shell reads them.
    QDir().mkpath(dir.file("old images"));
    for (const QString& typed :
         {QString("'" + d + "old"), QString('"' + d + "old im"), QString(d + "old\\ i")}) {
        const Program answer =
            run_program({"--complete-args", "sarn-k7-update update " + typed}, {}, data.path());
        EXPECT_EQ(answer.out, ("files\n" + d + "old images\n").toUtf8()) << typed.toStdString();
    }
}

// In an interactive bash on a terminal, as a person types: a folder completes with "/" and no
// blank, a name with blanks comes quoted, a file with the blank that ends the word.
TEST(CliCompletion, CompletesAsTheShellDoesOnATerminal) {
    test::TempDir dir;
    QDir().mkpath(dir.file("old images"));
    write_file(dir, "new image.bin", "x");
    write_file(dir, "readme.txt", "x");
    TerminalWindow window(100, 10,
                          QStringLiteral("cd %1 && PATH=%2:$PATH exec bash --norc --noprofile -i")
                              .arg(quoted(dir.path()), quoted(SARN_CLI_DIR)));
    ASSERT_TRUE(window.started());
    // Keys typed before the shell reads them are echoed by the terminal where they fall: the
    // rows start once the set-up has run (its command line reads "set''up", its output "setup").
    window.keys({"-l", QStringLiteral("PS1='$ '; source %1; clear; echo set''up")
                           .arg(quoted(SARN_CLI_DIR "/sarn-k7-update.bash-completion"))});
    window.keys({"Enter"});
    ASSERT_TRUE(window.wait_for(QStringLiteral("setup\n$"), 10000))
        << window.screen().toStdString();
    const struct {
        const char* typed;
        const char* shown;  // the line after the Tab
        int trailing_blanks;
    } rows[] = {{"sarn-k7-update update ol", "$ sarn-k7-update update old\\ images/", 0},
                {"sarn-k7-update update ne", "$ sarn-k7-update update new\\ image.bin", 1},
                {"sarn-k7-update update rea", "$ sarn-k7-update update rea", 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.typed);
        window.keys({"-l", row.typed});
        // A mark typed after the Tab shows where readline left the cursor once it has handled
        // the Tab (it reads the keys in order): the completion, then the blank it adds, if any.
        window.keys({"Tab"});
        window.keys({"-l", "#"});
        const QString expected =
            QString::fromLatin1(row.shown) + QString(row.trailing_blanks, ' ') + '#';
        ASSERT_TRUE(window.wait_for(expected, 5000)) << window.screen().toStdString();
        const QStringList lines = window.screen().split('\n');
        const int line = line_with(lines, QString::fromLatin1(row.typed).left(20));
        ASSERT_GE(line, 0);
        QString shown = lines[line];
        while (shown.endsWith(' ')) shown.chop(1);
        EXPECT_EQ(shown, expected);
        window.keys({"C-u"});
        window.keys({"C-l"});
        QElapsedTimer cleared;
        cleared.start();
        while (window.screen().contains(QLatin1Char('#')) && cleared.elapsed() < 5000)
            QThread::msleep(50);
        ASSERT_FALSE(window.screen().contains(QLatin1Char('#'))) << window.screen().toStdString();
    }
}
#endif

}  // namespace
