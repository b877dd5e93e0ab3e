// The launcher that the installer puts on PATH (cmd\sarn-k7-update.exe), started as a person
// starts it: it must hand the program in the folder above it the very arguments typed, its
// standard handles and environment, and end with that program's status; killed, it takes the
// program with it; at Ctrl-Break it waits for the program's own answer. A stand-in plays the
// program and says what it was given.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <windows.h>

#include <shellapi.h>

#include <string>

namespace {

// An install folder whose path has spaces: the real program (the stand-in) at its top, the
// launcher in cmd\ below it.
struct InstallFolder {
    QTemporaryDir dir;
    QString top;
    QString launcher;
    bool made = false;
    InstallFolder() {
        top = QDir(dir.path()).filePath(QStringLiteral("Sarn K7 Update Assistant"));
        launcher = QDir(top).filePath(QStringLiteral("cmd/sarn-k7-update.exe"));
        made = dir.isValid() && QDir().mkpath(QDir(top).filePath(QStringLiteral("cmd"))) &&
               QFile::copy(QStringLiteral(SARN_LAUNCHER_PATH), launcher) &&
               QFile::copy(QStringLiteral(SARN_STAND_IN_PATH),
                           QDir(top).filePath(QStringLiteral("sarn-k7-update.exe")));
    }
};

struct Outcome {
    int exit_code = -1;
    QStringList arguments;  // the "arg:" lines
    QString out;
    QString err;
};

// Starts `program` with the command line text `native` after its name (as typed in a console),
// standard input `input`, and SARN_STAND_IN_EXIT=exit_code.
Outcome run(const QString& program, const QString& native, const QByteArray& input, int exit_code) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SARN_STAND_IN_EXIT"), QString::number(exit_code));
    env.insert(QStringLiteral("SARN_STAND_IN_SAYS"), QStringLiteral("passed on"));
    p.setProcessEnvironment(env);
    p.setProgram(program);
    p.setNativeArguments(native);
    p.start();
    Outcome r;
    if (!p.waitForStarted(30000))
        return r;
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    for (const QString& line : r.out.split('\n'))
        if (line.startsWith(QStringLiteral("arg:")))
            r.arguments << line.mid(4);
    return r;
}

}  // namespace

TEST(PathLauncher, PassesArgumentsHandlesAndStatusOn) {
    InstallFolder install;
    ASSERT_TRUE(install.made);
    struct Row {
        const char* typed;  // the command line after the program's name
        QStringList arguments;
        int exit_code;
    };
    const Row rows[] = {
        {"", {}, 0},
        {"update --email owner@example.com", {"update", "--email", "owner@example.com"}, 1},
        {"\"C:\\My Images\\k7 firmware.bin\"  next",
         {"C:\\My Images\\k7 firmware.bin", "next"},
         64},
        {"\"say \\\"hi\\\" twice\" \"\" tab\there", {"say \"hi\" twice", "", "tab", "here"}, 130},
        {"\"C:\\folder with space\\\\\" a\\\\b\\\"c",
         {"C:\\folder with space\\", "a\\\\b\"c"},
         255},
        {"--name \"Grüße Ω\"", {"--name", "Grüße Ω"}, 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        const QString typed = QString::fromUtf8(row.typed);
        const Outcome direct = run(QDir(install.top).filePath(QStringLiteral("sarn-k7-update.exe")),
                                   typed, "typed line\n", row.exit_code);
        ASSERT_EQ(direct.arguments, row.arguments) << "the stand-in's own reading of the line";
        const Outcome launched = run(install.launcher, typed, "typed line\n", row.exit_code);
        EXPECT_EQ(launched.arguments, row.arguments) << launched.out.toStdString();
        EXPECT_EQ(launched.exit_code, row.exit_code);
        EXPECT_TRUE(launched.out.contains(QStringLiteral("env:passed on\n")));
        EXPECT_TRUE(launched.out.contains(QStringLiteral("stdin:typed line\n\n")))
            << launched.out.toStdString();
        EXPECT_EQ(launched.err, QStringLiteral("on standard error\n"));
    }
}

TEST(PathLauncher, WithoutTheProgramSaysWhatIsMissing) {
    InstallFolder install;
    ASSERT_TRUE(install.made);
    ASSERT_TRUE(QFile::remove(QDir(install.top).filePath(QStringLiteral("sarn-k7-update.exe"))));
    const Outcome r = run(install.launcher, QStringLiteral("--version"), {}, 0);
    EXPECT_EQ(r.exit_code, 70);
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("sarn-k7-update: cannot start ")))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("Sarn K7 Update Assistant\\sarn-k7-update.exe: ")))
        << r.err.toStdString();
}

TEST(PathLauncher, KilledItTakesTheProgramWithIt) {
    InstallFolder install;
    ASSERT_TRUE(install.made);
    QProcess launcher;
    launcher.start(install.launcher, QStringList());  // the stand-in waits for its input to end
    ASSERT_TRUE(launcher.waitForStarted(30000));
    QByteArray out;
    while (!out.contains("pid:") || !out.mid(out.indexOf("pid:")).contains('\n')) {
        ASSERT_TRUE(launcher.waitForReadyRead(30000)) << "the stand-in said no process id";
        out += launcher.readAllStandardOutput();
    }
    const QByteArray pid_text = out.mid(out.indexOf("pid:") + 4).split('\n').first();
    const HANDLE program = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid_text.toULong()));
    ASSERT_NE(program, nullptr);
    launcher.kill();
    launcher.waitForFinished(30000);
    EXPECT_EQ(WaitForSingleObject(program, 30000), WAIT_OBJECT_0)
        << "the program ran on after its launcher was killed";
    CloseHandle(program);
}

// Ctrl-Break on the console reaches the launcher and the program alike: the launcher must not
// end at it (its job would end the program before it could answer), and ends with the
// program's status.
TEST(PathLauncher, AtCtrlBreakEndsWithTheProgramsStatus) {
    InstallFolder install;
    ASSERT_TRUE(install.made);
    // A console of this test's own, which the launcher and the program share; this process's
    // standard handles (ctest's pipes) stay as they are.
    const HANDLE saved[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                            GetStdHandle(STD_ERROR_HANDLE)};
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << "error " << GetLastError();
    SetStdHandle(STD_INPUT_HANDLE, saved[0]);
    SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
    SetStdHandle(STD_ERROR_HANDLE, saved[2]);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE input_read = nullptr, input_write = nullptr, output_read = nullptr,
           output_write = nullptr;
    ASSERT_TRUE(CreatePipe(&input_read, &input_write, &inherit, 0));
    ASSERT_TRUE(CreatePipe(&output_read, &output_write, &inherit, 0));
    SetHandleInformation(input_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input_read;
    startup.hStdOutput = output_write;
    startup.hStdError = output_write;
    std::wstring line = L"\"" + QDir::toNativeSeparators(install.launcher).toStdWString() + L"\"";
    PROCESS_INFORMATION started{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                               CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &started));
    CloseHandle(input_read);
    CloseHandle(output_write);
    // Once the program has started (its first line), the console's Ctrl-Break to the group.
    std::string out;
    char buffer[256];
    DWORD n = 0;
    while (out.find("pid:") == std::string::npos &&
           ReadFile(output_read, buffer, sizeof buffer, &n, nullptr) && n > 0)
        out.append(buffer, n);
    ASSERT_NE(out.find("pid:"), std::string::npos) << out;
    const bool sent = GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, started.dwProcessId);
    EXPECT_TRUE(sent) << "error " << GetLastError();
    if (!sent)
        TerminateProcess(started.hProcess, 1);
    EXPECT_EQ(WaitForSingleObject(started.hProcess, 30000), WAIT_OBJECT_0);
    while (ReadFile(output_read, buffer, sizeof buffer, &n, nullptr) && n > 0)
        out.append(buffer, n);
    DWORD status = 0;
    GetExitCodeProcess(started.hProcess, &status);
    EXPECT_EQ(status, 130u) << out;
    EXPECT_NE(out.find("interrupted\n"), std::string::npos) << out;
    CloseHandle(input_write);
    CloseHandle(output_read);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    FreeConsole();
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
