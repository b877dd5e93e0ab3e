#pragma once
// The SSH host keys of the units met so far: one file in the OpenSSH known_hosts format, one
// entry per host and port (so several units behind one address stay apart). A first key is
// recorded; any other key for a known entry is refused, with both keys' fingerprints, until the
// owner accepts the new one (replace_key). Which file it is belongs to the program
// that uses the library: it names it once with set_known_hosts_path(), so that programs meant to
// share one store pass the same path.
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

#include <QString>
#include <QStringList>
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
    // Fails with compat::UnsafeStoreError, as check_safe(), on a store that others could change.
    void ensure_exists() const;
    // Fails with compat::UnsafeStoreError when the file or its folder is a symbolic link, or is
    // writable by other users (or belongs to one).
    void check_safe() const;
    // Points the session's host-key look-up at this file and at nothing else.
    void attach(ssh_session session) const;
    // After the key exchange: accepts the recorded key, records a first one, and refuses a
    // changed key or a key of another type with compat::HostKeyError, whose change() names the
    // host and port and carries the recorded and the new key.
    void verify(ssh_session session, const QString& host, uint16_t port) const;

    // The OpenSSH name of an entry: "host" on port 22, "[host]:port" otherwise.
    static QString entry_name(const QString& host, uint16_t port);
    // The host and port an entry name stands for (entry_name's inverse); nothing for a bracketed
    // name without a port from 1 to 65535.
    struct EntryAddress {
        QString host;
        uint16_t port = 22;
    };
    static std::optional<EntryAddress> address_of_entry(const QString& name);
    // Removes every line of the entry (a unit's recorded key) and returns how many there were;
    // the other lines stay as they are. A missing file holds nothing to remove. The roster keeps
    // its units: they are the owner's by their keys, wherever they are.
    int forget(const QString& host, uint16_t port) const;
    // The name of every entry recorded in the clear ("host" or "[host]:port"; hashed names and
    // marked lines are not), in file order, each once. A missing file holds none.
    QStringList entry_names() const;
    // The owner accepts the key a changed unit presented: every line of the entry is replaced by
    // one that records change.new_key, so the next session accepts that key and no other. Fails
    // with compat::PreconditionError when the change holds no key in known_hosts form. A change
    // that names a main unit's owner also starts a mesh with the key in that owner's roster.
    void replace_key(const compat::HostKeyChange& change) const;

    // "SHA256:" and the unpadded base64 of the SHA-256 of a key blob, as OpenSSH writes it.
    static QString fingerprint_of_blob(const QByteArray& blob);
    // The same for a key in known_hosts form ("type base64"); empty when it is not one.
    static QString fingerprint_of_key(const QByteArray& key_text);
    // The key the unit presented in the session's key exchange, in known_hosts form; empty
    // when it cannot be read.
    static QByteArray presented_key_of(ssh_session session);

private:
    // The key text ("type base64") of every line recorded for the entry, in file order.
    QList<QByteArray> recorded_keys(const QString& host, uint16_t port) const;
    // Rewrites the file without the entry's lines, plus `append` when not empty; the caller
    // holds the store's lock. Returns the number of lines removed.
    int rewrite_entry(const QString& host, uint16_t port, const QByteArray& append) const;

    QString path_;
};

}  // namespace qrxv2
