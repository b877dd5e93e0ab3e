#pragma once
// What a user would pick instead of the assistant: OpenSSH's scp to an OpenSSH server. The
// benchmark starts its own sshd on a free loopback port with a temporary configuration (key
// login for the current user, nothing read from the system's configuration) and copies with scp.
#include <QProcess>
#include <QString>

namespace bench {

class OpenSshPeer {
public:
    // Keys, configuration and the server's log go into `dir`. Throws std::runtime_error when
    // sshd does not start.
    explicit OpenSshPeer(const QString& dir);
    ~OpenSshPeer();
    OpenSshPeer(const OpenSshPeer&) = delete;
    OpenSshPeer& operator=(const OpenSshPeer&) = delete;

    quint16 port() const { return port_; }
    // Copies `file` to `destination` on the server; throws std::runtime_error when scp fails.
    void scp(const QString& file, const QString& destination);
    // The cipher that scp's connection negotiated (client to server), from ssh's own report.
    QString negotiated_cipher(const QString& file, const QString& destination);

private:
    QString run_scp(const QStringList& extra, const QString& file, const QString& destination);

    QString dir_;
    quint16 port_ = 0;
    QProcess sshd_;
};

// The current user's login name, which scp logs in as.
QString current_user();

}  // namespace bench
