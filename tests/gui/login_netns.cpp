#include "login_netns.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace login_test {

namespace {

const QString CHILD_MARK = QStringLiteral("SARN_LOGIN_TEST_NETNS");
constexpr int CHILD_TIME_LIMIT_MS = 180'000;  // a bound against hangs, not a speed test

// Empty when `unshare -rn` works here, else why not.
QString namespace_unavailable_reason() {
    static const QString reason = [] {
        QProcess probe;
        probe.start(QStringLiteral("unshare"),
                    {QStringLiteral("-rn"), QStringLiteral("ip"), QStringLiteral("link"),
                     QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")});
        if (!probe.waitForFinished(30'000) || probe.exitStatus() != QProcess::NormalExit ||
            probe.exitCode() != 0) {
            return QStringLiteral(
                       "private network namespaces are not available here "
                       "(unshare -rn with ip from iproute2): ") +
                   QString::fromLocal8Bit(probe.readAllStandardError()) + probe.errorString();
        }
        return QString();
    }();
    return reason;
}

QString current_test_filter() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return QString::fromStdString(std::string(info->test_suite_name()) + "." + info->name());
}

bool is_framework_line(const QString& line) {
    static const QRegularExpression framework(
        QStringLiteral(R"(^(\[ *(RUN|OK|FAILED|PASSED|SKIPPED|DISABLED|=+|-+) *\]|Note: ))"));
    return line.isEmpty() || framework.match(line).hasMatch();
}

bool is_lookup_line(const QString& line) {
    static const QRegularExpression broadcast(QStringLiteral(R"(^\d+\.\d+\.\d+\.255$)"));
    return line == QStringLiteral("find broadcast timeout") || broadcast.match(line).hasMatch();
}

}  // namespace

bool in_private_network() {
    return qEnvironmentVariableIsSet(CHILD_MARK.toLatin1().constData());
}

ChildRun rerun_in_private_network() {
    ChildRun run;
    run.skip_reason = namespace_unavailable_reason();
    if (!run.skip_reason.isEmpty())
        return run;

    QTemporaryDir data_home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(CHILD_MARK, QStringLiteral("1"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), data_home.path());
    QProcess child;
    child.setProcessEnvironment(env);
    // Inside: loopback up and carrying the default route, so 255.255.255.255 goes out on it.
    child.start(QStringLiteral("unshare"),
                {QStringLiteral("-rn"), QStringLiteral("sh"), QStringLiteral("-c"),
                 QStringLiteral("ip link set lo up && ip route add default dev lo && exec \"$@\""),
                 QStringLiteral("sh"), QCoreApplication::applicationFilePath(),
                 QStringLiteral("--gtest_filter=") + current_test_filter()});
    if (!child.waitForFinished(CHILD_TIME_LIMIT_MS)) {
        child.kill();
        child.waitForFinished();
        run.output =
            QStringLiteral("the child run did not end: ") +
            QString::fromUtf8(child.readAllStandardOutput() + child.readAllStandardError());
        return run;
    }
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    run.output = out + QString::fromUtf8(child.readAllStandardError());
    run.exit_code = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    for (const QString& line : out.split(QLatin1Char('\n'))) {
        if (!is_framework_line(line))
            run.console.append(line);
    }
    return run;
}

QStringList without_lookup_lines(const QStringList& console) {
    QStringList kept;
    for (const QString& line : console) {
        if (!is_lookup_line(line))
            kept.append(line);
    }
    return kept;
}

int lookup_line_count(const QStringList& console) {
    return static_cast<int>(std::count_if(console.begin(), console.end(), is_lookup_line));
}

QString screenshot_path(const QString& name) {
    const QString dir = QStringLiteral(SARN_BINARY_DIR "/screenshots/login");
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + name + QStringLiteral(".png");
}

}  // namespace login_test
