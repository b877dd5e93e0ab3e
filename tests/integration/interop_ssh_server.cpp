/*
 * Runs an OpenSSH or Dropbear server as a child process on loopback. start() makes a host key if
 * there is none, writes the configuration file when the server is sshd, launches the program and
 * returns once its port takes a connection. The server's log gathers in output_, which start()
 * empties and stop() and output() fill. A failed key tool, configuration write or startup is
 * thrown as std::runtime_error.
 */
#include "interop_ssh_server.h"

#include "support/ssh_server_programs.h"

#include "interop_namespace.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QThread>

#include <stdexcept>
#include <utility>

namespace interop {

namespace {

constexpr int START_LIMIT_MS = 60000;  // generous, for loaded machines
const QString LOOPBACK = QStringLiteral("127.0.0.1");

void run_tool(const QString& program, const QStringList& arguments) {
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    // waitForFinished() is false both when the tool never started and when it ran out of time. The
    // exit status is tested before the exit code, because the code means nothing after a crash.
    if (!tool.waitForFinished(START_LIMIT_MS) || tool.exitStatus() != QProcess::NormalExit ||
        tool.exitCode() != 0) {
        throw std::runtime_error((program + QStringLiteral(" failed: ") + tool.errorString() +
                                  QString::fromLocal8Bit(tool.readAll()))
                                     .toStdString());
    }
}

// A plain TCP connect, with no SSH exchange; abort() then drops the connection without waiting for
// the peer.
bool accepts_connections(quint16 port) {
    QTcpSocket probe;
    probe.connectToHost(LOOPBACK, port);
    const bool up = probe.waitForConnected(1000);
    probe.abort();
    return up;
}

}  // namespace

const char* name_of(ServerKind kind) {
    return kind == ServerKind::openssh ? "openssh" : "dropbear";
}

QString server_program(ServerKind kind) {
    return test::find_ssh_server_program(kind == ServerKind::openssh ? QStringLiteral("sshd")
                                                                     : QStringLiteral("dropbear"));
}

SshServer::SshServer(ServerKind kind, QString dir, quint16 port)
    : kind_(kind), dir_(std::move(dir)), port_(port) {
    // Both servers are told to log to standard error, so merging the channels lets readAll()
    // return that log.
    process_.setProcessChannelMode(QProcess::MergedChannels);
}

SshServer::~SshServer() {
    stop();
}

void SshServer::make_host_key(const QString& name) {
    host_key_ = QDir(dir_).filePath(name);
    // ssh-keygen asks before it overwrites a key and dropbearkey refuses to, so the old files go
    // first. A second call with the same name therefore yields a new key.
    QFile::remove(host_key_);
    QFile::remove(host_key_ + QStringLiteral(".pub"));
    if (kind_ == ServerKind::openssh) {
        run_tool(test::find_ssh_server_program(QStringLiteral("ssh-keygen")),
                 {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                  QStringLiteral("-N"), QString(), QStringLiteral("-f"), host_key_});
    } else {
        run_tool(
            test::find_ssh_server_program(QStringLiteral("dropbearkey")),
            {QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-f"), host_key_});
    }
}

// Password login for the owner alone, forwarding to the management service alone, nothing read
// from the system's configuration or from the account's home.
void SshServer::write_openssh_config() const {
    // host_key_ must be set by now, which start() ensures. PermitRootLogin no refuses uid 0 under
    // whatever name, so the owner can log in only where the account has another uid, as with
    // Privilege::real_root.
    const QByteArray config = "ListenAddress 127.0.0.1:" + QByteArray::number(port_) + "\n" +
                              "HostKey " + host_key_.toUtf8() + "\n" +
                              "PidFile none\n"
                              "UsePAM no\n"
                              "AuthenticationMethods password\n"
                              "PasswordAuthentication yes\n"
                              "PubkeyAuthentication no\n"
                              "KbdInteractiveAuthentication no\n"
                              "AuthorizedKeysFile none\n"
                              "PermitRootLogin no\n"
                              "AllowUsers " +
                              owner_user().toLatin1() + "\n" +
                              "AllowTcpForwarding local\n"
                              "PermitOpen 127.0.0.1:20002\n"
                              "AllowAgentForwarding no\n"
                              "X11Forwarding no\n"
                              "PermitTTY no\n"
                              "LogLevel VERBOSE\n" +
                              test::unpacked_sshd_helpers(server_program(ServerKind::openssh));
    QFile file(QDir(dir_).filePath(QStringLiteral("sshd_config")));
    if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size())
        throw std::runtime_error("cannot write the sshd configuration");
}

QStringList SshServer::arguments() const {
    if (kind_ == ServerKind::openssh) {
        // -D: foreground; -e: log to standard error.
        return {QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"),
                QDir(dir_).filePath(QStringLiteral("sshd_config"))};
    }
    // -F: foreground; -E: log to standard error; -k: no remote forwarding; -m: no motd.
    return {QStringLiteral("-F"), QStringLiteral("-E"),
            QStringLiteral("-k"), QStringLiteral("-m"),
            QStringLiteral("-p"), LOOPBACK + QLatin1Char(':') + QString::number(port_),
            QStringLiteral("-r"), host_key_,
            QStringLiteral("-P"), QDir(dir_).filePath(QStringLiteral("dropbear.pid"))};
}

void SshServer::start() {
    // An existing key is kept, so a server stopped and started again shows clients the same
    // identity.
    if (host_key_.isEmpty())
        make_host_key(QStringLiteral("host_key"));
    if (kind_ == ServerKind::openssh)
        write_openssh_config();
    output_.clear();
    process_.start(server_program(kind_), arguments());
    // The limit is checked only between rounds, so the last probe of up to 1000 ms and the 50 ms
    // pause can overrun the 60 seconds slightly.
    const QDeadlineTimer deadline(START_LIMIT_MS);
    while (!deadline.hasExpired()) {
        if (process_.state() == QProcess::NotRunning)
            break;
        if (accepts_connections(port_))
            return;
        QThread::msleep(50);
    }
    // Stopping first lets the message below include what the server logged on its way out.
    stop();
    throw std::runtime_error(std::string(name_of(kind_)) +
                             " did not take connections: " + output().toStdString());
}

void SshServer::stop() {
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.terminate();
    // A server that ignores the polite request for 60 seconds is killed.
    if (!process_.waitForFinished(START_LIMIT_MS)) {
        process_.kill();
        process_.waitForFinished();
    }
    output_ += process_.readAll();
}

QString SshServer::output() {
    // readAll() hands over each byte once, so the text is appended; repeated calls return the
    // whole log since the last start().
    output_ += process_.readAll();
    return QString::fromLocal8Bit(output_);
}

}  // namespace interop
