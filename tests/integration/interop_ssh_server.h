#pragma once
// A real SSH server of a kind that units run, as the unit's SSH server: password login for the
// owner's account and "direct-tcpip" forwarding to 127.0.0.1:20002 only, on a loopback port,
// with a host key of the test's choosing. Runs in the foreground, logging to its own output.
#include <QProcess>
#include <QString>
#include <QStringList>

namespace interop {

enum class ServerKind { openssh, dropbear };

const char* name_of(ServerKind kind);
// The server's executable (absolute path), or empty when it is not installed.
QString server_program(ServerKind kind);

class SshServer {
public:
    // Keys and configuration go into `dir`.
    SshServer(ServerKind kind, QString dir, quint16 port);
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    // A fresh host key in the server's own format; the next start() uses it. Throws
    // std::runtime_error with the tool's output on failure.
    void make_host_key(const QString& name);
    // Starts the server and waits until it takes connections; throws std::runtime_error with
    // what it printed when it does not.
    void start();
    // SIGTERM and wait; safe to call twice.
    void stop();

    quint16 port() const { return port_; }
    QString output();

private:
    QStringList arguments() const;
    void write_openssh_config() const;

    ServerKind kind_;
    QString dir_;
    quint16 port_;
    QString host_key_;
    QProcess process_;
    QByteArray output_;
};

}  // namespace interop
