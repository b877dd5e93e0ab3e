// Network namespaces are a Linux facility; elsewhere the tests that need one are skipped.
#include "support/private_network.h"

#include <gtest/gtest.h>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <cstdio>

namespace test {

namespace {
const char* const INSIDE_VARIABLE = "SARN_INSIDE_PRIVATE_NETWORK";
// Brings the namespace's loopback up and routes everything (broadcasts included) through it.
const char* const NETWORK_SETUP = "ip link set lo up && ip route add default dev lo";
constexpr int RUN_TIMEOUT_MS = 10 * 60 * 1000;

QProcessEnvironment environment_with_tools() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"),
               env.value(QStringLiteral("PATH")) + QStringLiteral(":/usr/sbin:/sbin"));
    return env;
}
}  // namespace

bool inside_private_network() {
    return qEnvironmentVariableIsSet(INSIDE_VARIABLE);
}

PrivateNetworkRun rerun_in_private_network() {
    PrivateNetworkRun run;
#ifndef __linux__
    run.reason = QStringLiteral("private network namespaces need Linux");
    return run;
#else
    QProcessEnvironment env = environment_with_tools();

    // Probe first, so that a machine without namespaces skips rather than fails.
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(QStringLiteral("unshare"),
                {QStringLiteral("-rn"), QStringLiteral("sh"), QStringLiteral("-c"),
                 QString::fromLatin1(NETWORK_SETUP)});
    if (!probe.waitForFinished(60000) || probe.exitStatus() != QProcess::NormalExit ||
        probe.exitCode() != 0) {
        run.reason =
            QStringLiteral(
                "private network namespaces are not available here "
                "(`unshare -rn` with `ip` failed: %1)")
                .arg(QString::fromLocal8Bit(probe.readAll()).trimmed() + probe.errorString());
        return run;
    }
    run.available = true;

    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString filter =
        QStringLiteral("--gtest_filter=%1.%2")
            .arg(QString::fromUtf8(info->test_suite_name()), QString::fromUtf8(info->name()));
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();

    env.insert(QString::fromLatin1(INSIDE_VARIABLE), QStringLiteral("1"));
    QProcess copy;
    copy.setProcessEnvironment(env);
    copy.setProcessChannelMode(QProcess::MergedChannels);
    copy.start(QStringLiteral("unshare"),
               {QStringLiteral("-rn"), QStringLiteral("sh"), QStringLiteral("-c"),
                QString::fromLatin1(NETWORK_SETUP) + QStringLiteral(" && exec \"$@\""),
                QStringLiteral("sh"), self, filter});
    if (!copy.waitForFinished(RUN_TIMEOUT_MS)) {
        copy.kill();
        copy.waitForFinished();
    }
    run.output = QString::fromUtf8(copy.readAll());
    run.exit_code = copy.exitStatus() == QProcess::NormalExit ? copy.exitCode() : -1;
    // Relay what the copy printed (measurements included) into this test's log.
    std::fputs(run.output.toUtf8().constData(), stdout);
    std::fflush(stdout);
    return run;
#endif
}

}  // namespace test
