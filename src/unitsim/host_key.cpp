/*
 * Makes, stores and loads a unit's SSH host key through libssh and prints its fingerprint. A
 * stored key is preferred; otherwise a new one is written under a temporary name and renamed into
 * place, and the loser of a race loads the winner's key.
 */
#include "host_key.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

namespace unitsim {

using qrxv2::compat::SSHError;

SshKey make_ephemeral_host_key() {
    ssh_key key = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) {
        throw SSHError("cannot generate an ed25519 host key");
    }
    return SshKey(key);
}

SshKey load_or_create_host_key(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    // An existing file that cannot be read is an error, never a reason to make a new key over it.
    if (QFileInfo::exists(path)) {
        ssh_key key = nullptr;
        if (ssh_pki_import_privkey_file(native.constData(), nullptr, nullptr, nullptr, &key) !=
            SSH_OK) {
            throw SSHError(("cannot read host key " + path).toStdString());
        }
        return SshKey(key);
    }
    // Written beside the final name and renamed, so a half-written key is never picked up; when
    // another process got there first, its key is the one to use.
    SshKey key = make_ephemeral_host_key();
    // The random part keeps two processes starting together from writing the same temporary file.
    const QString temp =
        path + QStringLiteral(".%1.tmp").arg(QRandomGenerator::global()->generate());
    const QByteArray temp_native = QFile::encodeName(temp);
    if (ssh_pki_export_privkey_file(key.get(), nullptr, nullptr, nullptr,
                                    temp_native.constData()) != SSH_OK) {
        QFile::remove(temp);
        throw SSHError(("cannot write host key " + path).toStdString());
    }
    QFile::setPermissions(temp, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // QFile::rename does not overwrite, so it fails when another process has stored its key first.
    // If the file exists now, the second call takes the loading branch.
    if (!QFile::rename(temp, path)) {
        QFile::remove(temp);
        if (!QFileInfo::exists(path))
            throw SSHError(("cannot store host key " + path).toStdString());
        return load_or_create_host_key(path);
    }
    return key;
}

QString fingerprint_of(const ssh_key key) {
    unsigned char* hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK) {
        return QStringLiteral("(unknown)");
    }
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    const QString result = QString::fromLatin1(text ? text : "(unknown)");
    // `result` holds its own copy of the text, so both libssh buffers can be freed.
    ssh_string_free_char(text);
    ssh_clean_pubkey_hash(&hash);
    return result;
}

}  // namespace unitsim
