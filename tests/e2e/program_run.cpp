#include "program_run.h"

#include <QProcess>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

namespace e2e {

namespace {

// The program and everything it starts (a walk's X server and simulated mesh, say) form one
// process group of their own, so that a program that must be killed takes them with it instead
// of leaving them running after the test.
class GroupedProcess : public QProcess {
public:
    ~GroupedProcess() override {
        if (state() != QProcess::NotRunning)
            kill_group();
    }

    // Once the program has failed or hung: whatever of its group is left goes too.
    void kill_group() {
#ifndef _WIN32
        if (const qint64 pid = processId(); pid > 0)
            ::kill(-pid_t(pid), SIGKILL);
#endif
        if (state() != QProcess::NotRunning) {
            kill();
            waitForFinished();
        }
    }

protected:
#ifndef _WIN32
    void setupChildProcess() override { ::setpgid(0, 0); }
#endif
};

}  // namespace

ProgramRun run_program(const QString& program, const QStringList& arguments,
                       const QProcessEnvironment& environment, int timeout_ms) {
    GroupedProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    ProgramRun run;
    if (!process.waitForStarted(60000)) {
        run.output = QStringLiteral("cannot start %1: %2").arg(program, process.errorString());
        return run;
    }
    if (!process.waitForFinished(timeout_ms)) {
        process.kill_group();
        run.output = QString::fromUtf8(process.readAll()) +
                     QStringLiteral("\n[killed after %1 s, with every process it started]")
                         .arg(timeout_ms / 1000);
        return run;
    }
    run.output = QString::fromUtf8(process.readAll());
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    if (run.exit_code != 0)
        process.kill_group();  // a program that failed may have left its helpers running
    return run;
}

}  // namespace e2e
