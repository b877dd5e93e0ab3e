#include "qrx_tools/qrxv2/proto/qrx/known_hosts.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/compat/process_hardening.h"
#include "qrx_tools/qrxv2/proto/qrx/roster.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <mutex>
#include <string>

namespace qrxv2 {

namespace {

constexpr const char* FILE_NAME = "known_hosts";

// Threads of one process that meet new units at once append one after the other.
std::mutex& store_mutex() {
    // A function-local static is built on first use, even when several threads arrive together.
    // The mutex is not recursive, so code that already holds it must not call verify(), forget()
    // or replace_key().
    static std::mutex m;
    return m;
}

// Separate from the store's mutex, so reading or changing the path never waits for file work.
std::mutex& setting_mutex() {
    static std::mutex m;
    return m;
}

// Empty until the program names a path. Its users in this file hold setting_mutex() while they
// touch it.
std::optional<QString>& setting() {
    static std::optional<QString> path;
    return path;
}

// Whether the host names of a known_hosts line (its first field: names separated by commas, or
// one hashed name "|1|salt|hash") include `name`.
bool names_include(const QByteArray& names, const QByteArray& name) {
    // A hashed name splits at '|' into "", "1", the salt and the hash, hence the four parts. The
    // hash is the HMAC-SHA1 of the name with the decoded salt as key, so a match can only be
    // tested by hashing `name` again.
    if (names.startsWith("|1|")) {
        const QList<QByteArray> parts = names.split('|');
        if (parts.size() != 4)
            return false;
        const QByteArray salt = QByteArray::fromBase64(parts[2]);
        return QMessageAuthenticationCode::hash(name, salt, QCryptographicHash::Sha1) ==
               QByteArray::fromBase64(parts[3]);
    }
    // Plain names are compared byte for byte: wildcard patterns are not expanded, and a difference
    // in letter case is a mismatch.
    for (const QByteArray& one : names.split(',')) {
        if (one == name)
            return true;
    }
    return false;
}

std::string host_text(const QString& host, uint16_t port) {
    return host.toStdString() + " (port " + std::to_string(port) + ")";
}

// One line of the store, split into its fields: the host names and the key ("type base64").
// Comments, blank lines and marked lines ("@revoked", "@cert-authority") record no plain key.
struct StoreLine {
    QByteArray names;
    // Stays empty when fewer than two fields follow the names; such a line still counts as
    // belonging to its host.
    QByteArray key_text;
    bool marked = false;
};

// Returns nothing for a line that names no host. "@revoked unit ssh-rsa AAAA" gives marked = true,
// names "unit" and key text "ssh-rsa AAAA", because the marker shifts the other fields by one.
std::optional<StoreLine> parse_line(const QByteArray& line) {
    const QByteArray trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith('#'))
        return std::nullopt;
    // simplified() turns tabs and runs of blanks into one space, so split() yields no empty
    // fields.
    const QList<QByteArray> fields = trimmed.simplified().split(' ');
    StoreLine parsed;
    int at = 0;
    if (fields[0].startsWith('@')) {
        parsed.marked = true;
        at = 1;
    }
    // A marker standing alone leaves no field for the names: one field, with `at` at 1.
    if (fields.size() <= at)
        return std::nullopt;
    parsed.names = fields[at];
    if (fields.size() > at + 2)
        parsed.key_text = fields[at + 1] + ' ' + fields[at + 2];
    return parsed;
}

// The key type that a key blob names in its first field (an SSH string: a 32-bit big-endian
// length, then the text); empty when the blob is too short to hold one.
QByteArray type_in_blob(const QByteArray& blob) {
    // This check also keeps blob.size() - 4 below from going negative before it becomes unsigned.
    if (blob.size() < 4)
        return {};
    const auto* b = reinterpret_cast<const unsigned char*>(blob.constData());
    const quint32 length =
        (quint32(b[0]) << 24) | (quint32(b[1]) << 16) | (quint32(b[2]) << 8) | quint32(b[3]);
    // Compared as unsigned, so a huge length is refused here and the cast to int below cannot turn
    // negative. For the bytes 00 00 00 0B followed by "ssh-ed25519", the length is 11 and the text
    // fits exactly.
    if (length == 0 || length > quint32(blob.size() - 4))
        return {};
    return blob.mid(4, int(length));
}

// "type base64" whose blob is valid base64 and names that same type.
bool is_key_text(const QByteArray& key_text) {
    // The pattern admits one blank between type and base64, so the first blank found below is the
    // separator.
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9@._+-]+ [A-Za-z0-9+/]+=*$"));
    if (!form.match(QString::fromLatin1(key_text)).hasMatch())
        return false;
    const int blank = key_text.indexOf(' ');
    // Plain fromBase64() skips characters it does not know; the aborting form makes a damaged key
    // fail instead of decoding to something else.
    const auto blob = QByteArray::fromBase64Encoding(key_text.mid(blank + 1),
                                                     QByteArray::AbortOnBase64DecodingErrors);
    return blob && type_in_blob(*blob) == key_text.left(blank);
}

// The key the unit presented in this session's key exchange, in known_hosts form.
QByteArray presented_key(ssh_session session) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK || !key)
        return {};
    char* base64 = nullptr;
    QByteArray text;
    if (ssh_pki_export_pubkey_base64(key, &base64) == SSH_OK && base64) {
        const QByteArray encoded(base64);
        // The type is read out of the blob itself, so the text agrees with what the key says it
        // is. A blob without a readable type leaves an empty first field, which is_key_text()
        // refuses.
        text = type_in_blob(QByteArray::fromBase64(encoded)) + ' ' + encoded;
        // libssh allocated the text, so its own function frees it; `text` already holds a copy.
        ssh_string_free_char(base64);
    }
    ssh_key_free(key);
    return is_key_text(text) ? text : QByteArray();
}

std::string or_unknown(const std::string& fingerprint) {
    return fingerprint.empty() ? std::string("unknown key") : fingerprint;
}

}  // namespace

// Affects stores built afterwards: a KnownHostsStore copies the path when it is constructed and
// keeps that copy.
void set_known_hosts_path(const QString& path) {
    std::lock_guard lock(setting_mutex());
    setting() = path;
}

std::optional<QString> known_hosts_path_if_set() {
    std::lock_guard lock(setting_mutex());
    return setting();
}

void clear_known_hosts_path() {
    std::lock_guard lock(setting_mutex());
    setting().reset();
}

QString known_hosts_path() {
    // Reads through the locking accessor and takes no lock here, as locking setting_mutex() twice
    // in one thread would deadlock.
    const std::optional<QString> path = known_hosts_path_if_set();
    if (!path) {
        throw compat::PreconditionError(
            "no known-hosts store: the program names it with set_known_hosts_path() first");
    }
    return *path;
}

QString KnownHostsStore::path_in_user_data(const QString& folder) {
#ifdef _WIN32
    // The roaming application-data folder, where Windows programs keep per-user state.
    QString base = qEnvironmentVariable("APPDATA");
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
#else
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
#endif
    if (base.isEmpty())
        throw compat::FileError("no application-data folder for the SSH host keys");
    // Both values go into a single arg() call, so a "%2" inside `folder` is not taken for a
    // placeholder. The folder "units" gives "units/known_hosts" below the base.
    return QDir(base).filePath(QStringLiteral("%1/%2").arg(folder, QLatin1String(FILE_NAME)));
}

void KnownHostsStore::ensure_exists() const {
    const QFileInfo info(path_);
    const QString folder = info.absolutePath();
    if (!QFileInfo::exists(folder)) {
        if (!QDir().mkpath(folder))
            throw compat::FileError("cannot create folder " + folder.toStdString());
        QFile::setPermissions(
            folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    check_safe();
    if (info.exists())
        return;
    QFile file(path_);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        throw compat::FileError("cannot create " + path_.toStdString() + ": " +
                                file.errorString().toStdString());
    }
    file.close();
    if (!QFile::setPermissions(path_, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        throw compat::FileError("cannot restrict the permissions of " + path_.toStdString());
    }
}

void KnownHostsStore::check_safe() const {
    check_trust_file(path_, QStringLiteral("The host-key store"));
}

// Must run before verify(), since libssh's look-up and its recording of a first key both use the
// file set here.
void KnownHostsStore::attach(ssh_session session) const {
    const QByteArray native = QFile::encodeName(path_);
    // The same file stands in for the system-wide list, so no other file is consulted.
    if (ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, native.constData()) != SSH_OK ||
        ssh_options_set(session, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, native.constData()) != SSH_OK) {
        throw compat::SSHError(std::string("cannot set the known-hosts file: ") +
                               ssh_get_error(session));
    }
}

void KnownHostsStore::verify(ssh_session session, const QString& host, uint16_t port) const {
    std::lock_guard lock(store_mutex());
    ensure_exists();
    const ssh_known_hosts_e known = ssh_session_is_known_server(session);
    switch (known) {
        case SSH_KNOWN_HOSTS_OK:
            return;
        case SSH_KNOWN_HOSTS_UNKNOWN:
        case SSH_KNOWN_HOSTS_NOT_FOUND:
            if (ssh_session_update_known_hosts(session) != SSH_OK) {
                throw compat::SSHError("cannot record the host key of " + host_text(host, port) +
                                       " in " + path_.toStdString() + ": " +
                                       ssh_get_error(session));
            }
            return;
        case SSH_KNOWN_HOSTS_CHANGED:
        case SSH_KNOWN_HOSTS_OTHER: {
            compat::HostKeyChange change;
            change.host = host.toStdString();
            change.port = port;
            const QByteArray presented = presented_key(session);
            change.new_key = presented.toStdString();
            change.new_fingerprint = fingerprint_of_key(presented).toStdString();
            // The recorded key of the same type when there is one (that is the one that
            // changed), else the first one recorded.
            const QByteArray type = presented.left(presented.indexOf(' ') + 1);
            const QList<QByteArray> recorded = recorded_keys(host, port);
            QByteArray compared = recorded.value(0);
            for (const QByteArray& key : recorded) {
                if (!type.isEmpty() && key.startsWith(type)) {
                    compared = key;
                    break;
                }
            }
            change.recorded_fingerprint = fingerprint_of_key(compared).toStdString();
            const std::string what = known == SSH_KNOWN_HOSTS_OTHER
                                         ? " is of another type than the one recorded in "
                                         : " has changed since it was recorded in ";
            // Written out before the change is moved into the error: the order in which a
            // call's arguments are made is the compiler's choice.
            const std::string message =
                "Host key of " + host_text(host, port) + what + path_.toStdString() +
                " (recorded " + or_unknown(change.recorded_fingerprint) + ", now " +
                or_unknown(change.new_fingerprint) +
                "): the unit was reset or replaced, or another device is posing as it; "
                "the connection is refused";
            throw compat::HostKeyError(message, std::move(change));
        }
        case SSH_KNOWN_HOSTS_ERROR:
        default:
            throw compat::SSHError("cannot check the host key of " + host_text(host, port) + ": " +
                                   ssh_get_error(session));
    }
}

// Must give the name under which libssh records a host, or the entry would not be found again.
// "unit" stays "unit" on port 22 and becomes "[unit]:2222" on port 2222.
QString KnownHostsStore::entry_name(const QString& host, uint16_t port) {
    if (port == 22)
        return host;
    return QStringLiteral("[%1]:%2").arg(host).arg(port);
}

std::optional<KnownHostsStore::EntryAddress> KnownHostsStore::address_of_entry(
    const QString& name) {
    if (!name.startsWith(QLatin1Char('[')))
        return EntryAddress{name, 22};
    const qsizetype close = name.lastIndexOf(QLatin1String("]:"));
    bool port_ok = false;
    const uint port = close > 0 ? name.mid(close + 2).toUInt(&port_ok) : 0;
    if (!port_ok || port == 0 || port > 65535)
        return std::nullopt;
    return EntryAddress{name.mid(1, close - 1), uint16_t(port)};
}

int KnownHostsStore::forget(const QString& host, uint16_t port) const {
    std::lock_guard lock(store_mutex());
    // An empty `append` means removal alone; when no line matches, the file is not written at all.
    return rewrite_entry(host, port, QByteArray());
}

void KnownHostsStore::replace_key(const compat::HostKeyChange& change) const {
    const QByteArray key = QByteArray::fromStdString(change.new_key);
    const QString host = QString::fromStdString(change.host);
    // The line is written as given: nothing in it may start another field or another line.
    static const QRegularExpression plain_host(QStringLiteral("^[^\\s\\[\\],#@|]+$"));
    if (!is_key_text(key) || !plain_host.match(host).hasMatch() || change.port == 0) {
        throw compat::PreconditionError("no host key to record for " +
                                        host_text(host, change.port) +
                                        ": the change holds no host, port or key");
    }
    std::lock_guard lock(store_mutex());
    ensure_exists();
    rewrite_entry(host, change.port, entry_name(host, change.port).toUtf8() + ' ' + key + '\n');
    if (!change.main_unit_owner.empty())
        Roster(*this).add_mesh(QString::fromStdString(change.main_unit_owner), key,
                               RosterSighting{host, change.port, {}, {}});
}

QString KnownHostsStore::fingerprint_of_blob(const QByteArray& blob) {
    // The 32-byte digest takes 44 base64 characters, one of them padding, so 43 follow the prefix.
    const QByteArray digest = QCryptographicHash::hash(blob, QCryptographicHash::Sha256);
    return QStringLiteral("SHA256:") +
           QString::fromLatin1(digest.toBase64(QByteArray::OmitTrailingEquals));
}

QString KnownHostsStore::fingerprint_of_key(const QByteArray& key_text) {
    if (!is_key_text(key_text))
        return {};
    return fingerprint_of_blob(QByteArray::fromBase64(key_text.mid(key_text.indexOf(' ') + 1)));
}

QByteArray KnownHostsStore::presented_key_of(ssh_session session) {
    return presented_key(session);
}

// Takes no lock, because verify() calls it while holding the store's mutex. A file that cannot be
// opened gives an empty list, so a refusal still reaches the caller as a host-key error.
QList<QByteArray> KnownHostsStore::recorded_keys(const QString& host, uint16_t port) const {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray name = entry_name(host, port).toUtf8();
    QList<QByteArray> keys;
    while (!file.atEnd()) {
        const std::optional<StoreLine> line = parse_line(file.readLine());
        // Marked lines are passed over: their keys are revoked ones or certificate authorities,
        // not the unit's recorded key.
        if (line && !line->marked && names_include(line->names, name))
            keys << line->key_text;
    }
    return keys;
}

QStringList KnownHostsStore::entry_names() const {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList names;
    while (!file.atEnd()) {
        const std::optional<StoreLine> line = parse_line(file.readLine());
        if (!line || line->marked || line->names.startsWith('|'))
            continue;
        for (const QByteArray& one : line->names.split(',')) {
            const QString name = QString::fromUtf8(one);
            if (!name.isEmpty() && !names.contains(name))
                names << name;
        }
    }
    return names;
}

int KnownHostsStore::rewrite_entry(const QString& host, uint16_t port,
                                   const QByteArray& append) const {
    QByteArray kept;
    int removed = 0;
    QFile file(path_);
    if (file.exists() || compat::is_symbolic_link(path_)) {
        check_safe();
        if (!file.open(QIODevice::ReadOnly)) {
            throw compat::FileError("cannot read " + path_.toStdString() + ": " +
                                    file.errorString().toStdString());
        }
        const QByteArray name = entry_name(host, port).toUtf8();
        while (!file.atEnd()) {
            const QByteArray line = file.readLine();
            const std::optional<StoreLine> parsed = parse_line(line);
            if (parsed && names_include(parsed->names, name)) {
                ++removed;
                continue;
            }
            kept += line;
        }
        file.close();
    }
    if (removed == 0 && append.isEmpty())
        return 0;
    if (!kept.isEmpty() && !kept.endsWith('\n'))
        kept += '\n';
    kept += append;
    // Written aside and renamed over the store, so a reader never sees half of it.
    QSaveFile out(path_);
    if (!out.open(QIODevice::WriteOnly) || out.write(kept) != kept.size() || !out.commit()) {
        throw compat::FileError("cannot write " + path_.toStdString() + ": " +
                                out.errorString().toStdString());
    }
    QFile::setPermissions(path_, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return removed;
}

}  // namespace qrxv2
