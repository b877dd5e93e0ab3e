#include "qrx_tools/qrxv2/proto/qrx/known_hosts.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <mutex>
#include <string>

namespace qrxv2 {

namespace {

constexpr const char* FOLDER_NAME = "sarn-k7-update-assistant";
constexpr const char* FILE_NAME = "known_hosts";

// Threads of one process that meet new units at once append one after the other.
std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}

std::string host_text(const QString& host, uint16_t port) {
    return host.toStdString() + " (port " + std::to_string(port) + ")";
}

}  // namespace

QString KnownHostsStore::default_path() {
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
    return QDir(base).filePath(
        QStringLiteral("%1/%2").arg(QLatin1String(FOLDER_NAME), QLatin1String(FILE_NAME)));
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

}  // namespace qrxv2
