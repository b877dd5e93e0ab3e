#pragma once
// The SSH host keys of the units met so far: one file in the user's application-data folder,
// in the OpenSSH known_hosts format, one entry per host and port (so several units behind one
// address stay apart). A first key is recorded; any other key for a known entry is refused.
#include <QString>
#include <cstdint>

#include <libssh/libssh.h>

namespace qrxv2 {

class KnownHostsStore {
public:
    // The store's file in the user's application-data folder (XDG_DATA_HOME or
    // ~/.local/share on Linux, %APPDATA% on Windows).
    static QString default_path();

    explicit KnownHostsStore(QString path = default_path()) : path_(std::move(path)) {}
    const QString& path() const { return path_; }

    // Makes the file (and its folder) if missing, readable and writable by the owner only.
    void ensure_exists() const;
    // Points the session's host-key look-up at this file and at nothing else.
    void attach(ssh_session session) const;
    // After the key exchange: accepts the recorded key, records a first one, and refuses a
    // changed key or a key of another type with compat::HostKeyError naming the host.
    void verify(ssh_session session, const QString& host, uint16_t port) const;

private:
    QString path_;
};

}  // namespace qrxv2
