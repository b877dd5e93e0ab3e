#pragma once
// The SSH host keys of the units met so far: one file in the OpenSSH known_hosts format, one
// entry per host and port (so several units behind one address stay apart). A first key is
// recorded; any other key for a known entry is refused. Which file it is belongs to the program
// that uses the library: it names it once with set_known_hosts_path(), so that programs meant to
// share one store pass the same path.
#include <QString>
#include <cstdint>
#include <optional>

#include <libssh/libssh.h>

namespace qrxv2 {

// The store every session of this process uses from now on. Set it in main, before any session.
void set_known_hosts_path(const QString& path);
// The path set last; fails with compat::PreconditionError when the program has set none.
QString known_hosts_path();
// The path set last, if any (for code that saves and restores it).
std::optional<QString> known_hosts_path_if_set();
void clear_known_hosts_path();

class KnownHostsStore {
public:
    // "known_hosts" in `folder` of the user's application-data folder (XDG_DATA_HOME or
    // ~/.local/share on Linux, %APPDATA% on Windows).
    static QString path_in_user_data(const QString& folder);

    // The process's store (known_hosts_path()), or the one at `path`.
    KnownHostsStore() : path_(known_hosts_path()) {}
    explicit KnownHostsStore(QString path) : path_(std::move(path)) {}
    const QString& path() const { return path_; }

    // Makes the file (and its folder) if missing, readable and writable by the owner only.
    void ensure_exists() const;
    // Points the session's host-key look-up at this file and at nothing else.
    void attach(ssh_session session) const;
    // After the key exchange: accepts the recorded key, records a first one, and refuses a
    // changed key or a key of another type with compat::HostKeyError naming the host.
    void verify(ssh_session session, const QString& host, uint16_t port) const;

    // The OpenSSH name of an entry: "host" on port 22, "[host]:port" otherwise.
    static QString entry_name(const QString& host, uint16_t port);
    // Removes every line of the entry (a unit's recorded key) and returns how many there were;
    // the other lines stay as they are. A missing file holds nothing to remove.
    int forget(const QString& host, uint16_t port) const;

private:
    QString path_;
};

}  // namespace qrxv2
