// Linux namespaces (unshare from util-linux); elsewhere the interoperation tests are skipped.
#include "interop_namespace.h"

#include "support/namespace_rerun.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#ifdef __linux__
#include <unistd.h>
#endif

namespace interop {

namespace {

const char* const INSIDE_VARIABLE = "SARN_INTEROP_INSIDE";
const char* const FILES_VARIABLE = "SARN_INTEROP_FILES";
constexpr int RUN_TIME_LIMIT_MS = 10 * 60 * 1000;  // a bound against hangs, not a speed test

// Loopback up, the account files in place, and an empty /run with sshd's privilege-separation
// folder (it must exist, belong to root and be writable by root only).
const char* const SETUP =
    "ip link set lo up"
    " && mount --bind \"$SARN_INTEROP_FILES/passwd\" /etc/passwd"
    " && mount --bind \"$SARN_INTEROP_FILES/shadow\" /etc/shadow"
    " && mount --bind \"$SARN_INTEROP_FILES/group\" /etc/group"
    " && mount -t tmpfs -o mode=755 tmpfs /run && mkdir -m 755 /run/sshd"
    " && exec \"$@\"";

// In a user namespace only uid 0 exists, so the account is that; as real root it gets an
// unprivileged id of its own, and so does sshd's privilege-separation user.
constexpr int OWNER_UID = 4242;
constexpr int SSHD_UID = 4243;
constexpr int NOGROUP = 65534;

bool write_file(const QString& path, const QByteArray& text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// A SHA-512 crypt hash of the password, by the openssl tool (the password goes by its stdin).
QByteArray password_hash(QString* error) {
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("passwd"), QStringLiteral("-6"), QStringLiteral("-stdin")});
    openssl.write(QByteArray(OWNER_PASSWORD) + '\n');
    openssl.closeWriteChannel();
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0) {
        *error = QStringLiteral("`openssl passwd` failed: ") + openssl.errorString() +
                 QString::fromLocal8Bit(openssl.readAllStandardError());
        return {};
    }
    return openssl.readAllStandardOutput().trimmed();
}

// passwd, shadow and group with root, the owner's account and sshd's user; empty when the
// password hash cannot be made (then *error says why).
bool write_account_files(const QDir& dir, Privilege privilege, QString* error) {
    const QByteArray hash = password_hash(error);
    if (hash.isEmpty())
        return false;
    const bool root = privilege == Privilege::real_root;
    const QByteArray user = owner_user().toLatin1();
    const QByteArray owner_id = QByteArray::number(root ? OWNER_UID : 0);
    const QByteArray sshd_id = QByteArray::number(root ? SSHD_UID : 0);
    const QByteArray nogroup = QByteArray::number(root ? NOGROUP : 0);
    const QByteArray passwd = "root:x:0:0:root:/root:/bin/sh\n" + user + ":x:" + owner_id + ":" +
                              owner_id + ":mesh owner:/:/bin/sh\n" + "sshd:x:" + sshd_id + ":" +
                              nogroup + "::/run/sshd:/usr/sbin/nologin\n";
    const QByteArray shadow = "root:*:19000:0:99999:7:::\n" + user + ":" + hash +
                              ":19000:0:99999:7:::\n" + "sshd:*:19000:0:99999:7:::\n";
    const QByteArray group = "root:x:0:\nmesh:x:" + owner_id + ":\nnogroup:x:" + nogroup + ":\n";
    if (!write_file(dir.filePath("passwd"), passwd) ||
        !write_file(dir.filePath("shadow"), shadow) || !write_file(dir.filePath("group"), group)) {
        *error = QStringLiteral("cannot write the account files into ") + dir.path();
        return false;
    }
    return true;
}

QStringList unshare_options(Privilege privilege) {
    if (privilege == Privilege::real_root)
        return {QStringLiteral("--mount"), QStringLiteral("--net")};
    return {QStringLiteral("--map-root-user"), QStringLiteral("--mount"), QStringLiteral("--net")};
}

}  // namespace

QString owner_user() {
    return QString::fromLatin1(
        QCryptographicHash::hash(OWNER_EMAIL, QCryptographicHash::Sha1).toHex());
}

bool inside_namespaces() {
    return qEnvironmentVariableIsSet(INSIDE_VARIABLE);
}

Privilege inside_privilege() {
    return qgetenv(INSIDE_VARIABLE) == "root" ? Privilege::real_root : Privilege::user_namespace;
}

NamespaceRun rerun_in_namespaces(Privilege privilege) {
    NamespaceRun run;
#ifndef __linux__
    (void)privilege, (void)write_account_files, (void)unshare_options;  // used on Linux only
    run.skip_reason = QStringLiteral("the interoperation tests need Linux namespaces");
    return run;
#else
    if (privilege == Privilege::real_root && ::geteuid() != 0) {
        run.skip_reason = QStringLiteral(
            "OpenSSH's sshd calls setgroups(), which a user namespace made without privileges "
            "forbids: this test needs root (it then uses mount and network namespaces alone)");
        return run;
    }
    QTemporaryDir files;
    QTemporaryDir data_home;
    QString error;
    if (!files.isValid() || !data_home.isValid() ||
        !write_account_files(QDir(files.path()), privilege, &error)) {
        run.skip_reason = QStringLiteral("cannot prepare the namespace: ") + error;
        return run;
    }
    QProcessEnvironment env = test::environment_with_tools();
    env.insert(QString::fromLatin1(FILES_VARIABLE), files.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), data_home.path());

    const test::NamespaceSetup setup{
        unshare_options(privilege), QString::fromLatin1(SETUP), {}, env};
    // Probe first, so that a machine without namespaces skips rather than fails.
    const QString unavailable = test::namespace_unavailable_reason(setup);
    if (!unavailable.isEmpty()) {
        run.skip_reason = QStringLiteral("the namespaces are not available here: ") + unavailable;
        return run;
    }
    const test::NamespaceRun copy = test::rerun_current_test(
        setup, QString::fromLatin1(INSIDE_VARIABLE),
        privilege == Privilege::real_root ? QStringLiteral("root") : QStringLiteral("user"),
        RUN_TIME_LIMIT_MS);
    run.output = copy.output;
    run.exit_code = copy.exit_code;
    return run;
#endif
}

}  // namespace interop
