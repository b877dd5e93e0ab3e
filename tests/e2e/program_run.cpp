/*
 * Runs one child program to completion and reports a failed start, a timeout or a normal end
 * through ProgramRun. Only a normal exit replaces the initial exit_code of -1, so the early
 * returns leave it alone.
 */
#include "program_run.h"

#include <QProcess>

namespace e2e {

ProgramRun run_program(const QString& program, const QStringList& arguments,
                       const QProcessEnvironment& environment, int timeout_ms) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    ProgramRun run;
    if (!process.waitForStarted(60000)) {
        run.output = QStringLiteral("cannot start %1: %2").arg(program, process.errorString());
        return run;
    }
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        // Waits for the killed child to be gone, so that the readAll() below also gets its last
        // output.
        process.waitForFinished();
        run.output = QString::fromUtf8(process.readAll()) +
                     QStringLiteral("\n[killed after %1 s]").arg(timeout_ms / 1000);
        return run;
    }
    run.output = QString::fromUtf8(process.readAll());
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

}  // namespace e2e
