/*
 * Chains `unshare`, a short shell script and the program by exec, so one child process carries the
 * exit status, the output and the kill on timeout.
 */
#include "private_network_run.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <stdexcept>

namespace bench {

QByteArray run_in_private_network(const QString& program, const QStringList& arguments,
                                  int limit_ms) {
    // Each `&&` keeps the program from starting on a half-configured network; `"$@"` passes
    // arguments with spaces intact.
    static const QString NETWORK_SETUP =
        QStringLiteral("ip link set lo up && ip route add default dev lo && exec \"$@\"");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"),
               env.value(QStringLiteral("PATH")) + QStringLiteral(":/usr/sbin:/sbin"));
    QProcess run;
    run.setProcessEnvironment(env);
    // `-r` maps the user to root, which `ip` needs; the second `sh` fills `$0`, so `"$@"` begins
    // at `program`.
    run.start(QStringLiteral("unshare"),
              QStringList{QStringLiteral("-rn"), QStringLiteral("sh"), QStringLiteral("-c"),
                          NETWORK_SETUP, QStringLiteral("sh"), program} +
                  arguments);
    const bool ended = run.waitForFinished(limit_ms);
    if (!ended)
        run.kill();
    const QByteArray out = run.readAllStandardOutput();
    const QString err = QString::fromLocal8Bit(run.readAllStandardError());
    // A failed start also lands here, since the wait then returns false.
    if (!ended || run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0)
        throw std::runtime_error("the measured run failed:\n" + err.toStdString());
    return out;
}

}  // namespace bench
