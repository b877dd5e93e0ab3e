#include "qrx_tools/qrxv2/proto/qrx/known_hosts.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QSaveFile>
#include <QStandardPaths>
#include <mutex>
#include <string>

namespace qrxv2 {

namespace {

constexpr const char* FILE_NAME = "known_hosts";

// Threads of one process that meet new units at once append one after the other.
std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}

std::mutex& setting_mutex() {
    static std::mutex m;
    return m;
}

std::optional<QString>& setting() {
    static std::optional<QString> path;
    return path;
}

// Whether the host names of a known_hosts line (its first field: names separated by commas, or
// one hashed name "|1|salt|hash") include `name`.
bool names_include(const QByteArray& names, const QByteArray& name) {
    if (names.startsWith("|1|")) {
        const QList<QByteArray> parts = names.split('|');
        if (parts.size() != 4)
            return false;
        const QByteArray salt = QByteArray::fromBase64(parts[2]);
        return QMessageAuthenticationCode::hash(name, salt, QCryptographicHash::Sha1) ==
               QByteArray::fromBase64(parts[3]);
    }
    for (const QByteArray& one : names.split(',')) {
        if (one == name)
            return true;
    }
    return false;
}

std::string host_text(const QString& host, uint16_t port) {
    return host.toStdString() + " (port " + std::to_string(port) + ")";
}

}  // namespace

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
    switch (ssh_session_is_known_server(session)) {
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
            throw compat::HostKeyError("Host key of " + host_text(host, port) +
                                       " has changed since it was recorded in " +
                                       path_.toStdString() + "; the connection is refused");
        case SSH_KNOWN_HOSTS_OTHER:
            throw compat::HostKeyError("Host key of " + host_text(host, port) +
                                       " is of another type than the one recorded in " +
                                       path_.toStdString() + "; the connection is refused");
        case SSH_KNOWN_HOSTS_ERROR:
        default:
            throw compat::SSHError("cannot check the host key of " + host_text(host, port) + ": " +
                                   ssh_get_error(session));
    }
}

QString KnownHostsStore::entry_name(const QString& host, uint16_t port) {
    if (port == 22)
        return host;
    return QStringLiteral("[%1]:%2").arg(host).arg(port);
}

int KnownHostsStore::forget(const QString& host, uint16_t port) const {
    std::lock_guard lock(store_mutex());
    QFile file(path_);
    if (!file.exists())
        return 0;
    if (!file.open(QIODevice::ReadOnly)) {
        throw compat::FileError("cannot read " + path_.toStdString() + ": " +
                                file.errorString().toStdString());
    }
    const QByteArray name = entry_name(host, port).toUtf8();
    QByteArray kept;
    int removed = 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        const QByteArray trimmed = line.trimmed();
        QByteArray names = trimmed.left(trimmed.indexOf(' '));
        // A marker such as "@revoked" stands before the names.
        if (names.startsWith('@'))
            names = trimmed.mid(names.size()).trimmed().split(' ').value(0);
        if (!trimmed.isEmpty() && !trimmed.startsWith('#') && names_include(names, name)) {
            ++removed;
            continue;
        }
        kept += line;
    }
    file.close();
    if (removed == 0)
        return 0;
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
