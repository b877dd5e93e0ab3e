// A program that hangs is killed at its bound together with whatever it started (a walk's X
// server and simulated mesh), so that nothing of a failed test keeps running after it.
#include <gtest/gtest.h>

#include "program_run.h"

#include <QDir>
#include <QElapsedTimer>
#include <QThread>

#ifndef _WIN32
#include <QFile>

#include <signal.h>

namespace {

// Running, or ended and not yet reaped (a zombie holds nothing any more).
bool still_runs(pid_t pid) {
    if (::kill(pid, 0) != 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const int after_name = line.lastIndexOf(')');
    return after_name < 0 || line.mid(after_name + 2, 1) != "Z";
}

}  // namespace
#endif

TEST(ProgramRun, AHungProgramIsKilledWithWhatItStarted) {
#ifdef _WIN32
    GTEST_SKIP() << "the walks it serves run on Linux";
#else
    // The program starts a helper in the background, says its process id, and hangs.
    const e2e::ProgramRun run =
        e2e::run_program(QStringLiteral("bash"),
                         {QStringLiteral("-c"), QStringLiteral("sleep 300 & echo $!; sleep 300")},
                         QProcessEnvironment::systemEnvironment(), 1000);
    EXPECT_EQ(run.exit_code, -1);
    EXPECT_TRUE(run.output.contains(QStringLiteral("[killed after"))) << run.output.toStdString();
    bool number = false;
    const pid_t helper =
        pid_t(run.output.section(QLatin1Char('\n'), 0, 0).trimmed().toInt(&number));
    ASSERT_TRUE(number && helper > 0) << run.output.toStdString();
    // SIGKILL is delivered at once.
    QElapsedTimer waited;
    waited.start();
    while (still_runs(helper) && waited.elapsed() < 10000) QThread::msleep(20);
    EXPECT_FALSE(still_runs(helper)) << "the helper " << helper << " still runs";
    if (still_runs(helper))
        ::kill(helper, SIGKILL);
#endif
}
