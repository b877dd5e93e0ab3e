/*
 * Starts commands under `unshare` through a shell script and reports how they ended. The probe and
 * the rerun build their command line with the same helper, so a probe with `true` exercises the
 * same options and script that the test's copy will go through. Both take their environment from
 * the setup; the rerun adds one variable by which the copy can recognise itself.
 */
#include "support/namespace_rerun.h"

#include <gtest/gtest.h>
#include <QFileInfo>
#include <QProcess>

namespace test {

namespace {

// The second "sh" fills $0, so the script's own arguments start at $1. With the option -rn, no
// script arguments and the command `true`, this gives `unshare -rn sh -c <script> sh true`, and
// "$@" is `true`.
QStringList unshare_arguments(const NamespaceSetup& setup, const QStringList& command) {
    return setup.unshare_options +
           QStringList{QStringLiteral("sh"), QStringLiteral("-c"), setup.script,
                       QStringLiteral("sh")} +
           setup.script_arguments + command;
}

}  // namespace

QProcessEnvironment environment_with_tools() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The folders go at the end, so tools already found on the path keep precedence.
    env.insert(QStringLiteral("PATH"),
               env.value(QStringLiteral("PATH")) + QStringLiteral(":/usr/sbin:/sbin"));
    return env;
}

QString namespace_unavailable_reason(const NamespaceSetup& setup) {
#ifndef __linux__
    (void)setup;
    return QStringLiteral("namespaces need Linux");
#else
    QProcess probe;
    probe.setProcessEnvironment(setup.environment);
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(QStringLiteral("unshare"), unshare_arguments(setup, {QStringLiteral("true")}));
    if (probe.waitForFinished(60000) && probe.exitStatus() == QProcess::NormalExit &&
        probe.exitCode() == 0) {
        return {};
    }
    return QStringLiteral("unshare %1 with the set-up failed: %2")
        .arg(setup.unshare_options.join(QLatin1Char(' ')),
             QString::fromLocal8Bit(probe.readAll()).trimmed() + probe.errorString());
#endif
}

NamespaceRun rerun_current_test(const NamespaceSetup& setup, const QString& inside_variable,
                                const QString& inside_value, int time_limit_ms) {
    QProcessEnvironment env = setup.environment;
    env.insert(inside_variable, inside_value);
    QProcess copy;
    copy.setProcessEnvironment(env);
    // The link is resolved here because /proc/self would mean another process once unshare is
    // running.
    copy.start(
        QStringLiteral("unshare"),
        unshare_arguments(setup, {QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget(),
                                  QStringLiteral("--gtest_filter=") + current_test_name()}));
    NamespaceRun run;
    QString late;
    if (!copy.waitForFinished(time_limit_ms)) {
        // The second wait lets the killed copy finish, so that the output it left can be read
        // below.
        copy.kill();
        copy.waitForFinished();
        late = QStringLiteral("\nthe copy did not end within %1 s\n").arg(time_limit_ms / 1000);
    }
    run.standard_output = QString::fromUtf8(copy.readAllStandardOutput());
    run.output = run.standard_output + QString::fromUtf8(copy.readAllStandardError()) + late;
    // An exit code means something only after a normal exit, so a crash or a time-out leaves -1.
    run.exit_code =
        late.isEmpty() && copy.exitStatus() == QProcess::NormalExit ? copy.exitCode() : -1;
    return run;
}

// Must be called while a test is running, since current_test_info() is null otherwise.
QString current_test_name() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return QString::fromUtf8(info->test_suite_name()) + QLatin1Char('.') +
           QString::fromUtf8(info->name());
}

}  // namespace test
