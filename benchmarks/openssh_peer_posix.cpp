// OpenSSH runs on POSIX systems; the benchmark that compares with it is run there.
#include "openssh_peer.h"

#include "report.h"

#include "support/ssh_server_programs.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>

#include <pwd.h>
#include <unistd.h>

#include <stdexcept>

namespace bench {

namespace {

// Bounds each short step: a key generation, the wait for sshd to listen, and the wait for it to
// stop.
constexpr int START_LIMIT_MS = 60000;
constexpr int COPY_LIMIT_MS = 10 * 60 * 1000;

// Runs a helper program to its end and throws unless it exits with code 0 within the limit. The
// message joins Qt's error text with the tool's own output, since a program that cannot be started
// has only the first and one that ran and failed explains itself in the second.
void run_tool(const QString& program, const QStringList& arguments) {
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    if (!tool.waitForFinished(START_LIMIT_MS) || tool.exitCode() != 0) {
        throw std::runtime_error((program + QStringLiteral(": ") + tool.errorString() +
                                  QString::fromLocal8Bit(tool.readAll()))
                                     .toStdString());
    }
}

// Binding to port 0 lets the system choose an unused port. The probe closes on return, which it
// must, because sshd has to bind the same number itself.
quint16 free_loopback_port() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("no free loopback port");
    return probe.serverPort();
}

void write_text(const QString& path, const QByteArray& text) {
    QFile f(path);
    // A short write counts as a failure too, so sshd is not started on a truncated configuration
    // or key list.
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

}  // namespace

// Goes by the effective user id, the identity under which sshd and scp are started, so the name in
// AllowUsers and the name scp logs in as agree. An id without an account entry falls back to
// "root".
QString current_user() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QStringLiteral("root");
}

// Prepares keys, then the port, then the configuration that names them, and returns only once sshd
// reports that it listens, so scp can connect straight away. When it throws, the destructor does
// not run, but the QProcess member still kills a running child as it is destroyed.
OpenSshPeer::OpenSshPeer(const QString& dir) : dir_(dir) {
    const QString sshd = test::find_ssh_server_program(QStringLiteral("sshd"));
    const QString keygen = test::find_ssh_server_program(QStringLiteral("ssh-keygen"));
    if (sshd.isEmpty() || keygen.isEmpty())
        throw std::runtime_error(
            "OpenSSH's sshd is not installed nor unpacked into the build tree "
            "(./bench unpacks it; Debian: openssh-server)");
    const QDir d(dir_);
    for (const char* key : {"host_key", "client_key"}) {
        run_tool(keygen, {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                          QStringLiteral("-N"), QString(), QStringLiteral("-f"),
                          d.filePath(QString::fromLatin1(key))});
    }
    QFile pub(d.filePath(QStringLiteral("client_key.pub")));
    if (!pub.open(QIODevice::ReadOnly))
        throw std::runtime_error("no client key");
    // The client's public key is the sole entry, so the key that run_scp passes with -i is the one
    // that can log in.
    write_text(d.filePath(QStringLiteral("authorized_keys")), pub.readAll());

    port_ = free_loopback_port();
    // StrictModes is off because sshd would otherwise refuse a key list whose folders have
    // ownership or modes it dislikes. "prohibit-password" still lets root in by key, which is
    // needed when the benchmark runs as root. LogLevel must stay at INFO or above: the start-up
    // loop below waits for a message logged at that level.
    write_text(d.filePath(QStringLiteral("sshd_config")),
               "ListenAddress 127.0.0.1:" + QByteArray::number(port_) + "\n" + "HostKey " +
                   d.filePath(QStringLiteral("host_key")).toUtf8() + "\n" + "AuthorizedKeysFile " +
                   d.filePath(QStringLiteral("authorized_keys")).toUtf8() + "\n" +
                   "PidFile none\n"
                   "UsePAM no\n"
                   "StrictModes no\n"
                   "PasswordAuthentication no\n"
                   "KbdInteractiveAuthentication no\n"
                   "PermitRootLogin prohibit-password\n"
                   "AllowUsers " +
                   current_user().toLocal8Bit() + "\n" + "Subsystem sftp internal-sftp\n" +
                   test::unpacked_sshd_helpers(sshd) + "LogLevel INFO\n");

    // As root, sshd needs its empty privilege-separation folder /run/sshd and its user "sshd",
    // which only an installed server makes: give it both in a private mount table rather than
    // touching the system's.
    QString program = sshd;
    // -D keeps sshd in the foreground, so the QProcess follows the server itself and not a parent
    // that exits at once; -e sends the log to standard error, where the start-up loop reads it.
    QStringList args{QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"),
                     d.filePath(QStringLiteral("sshd_config"))};
    if (::geteuid() == 0 && !QFileInfo::exists(QStringLiteral("/run/sshd"))) {
        // The steps are chained with &&, so a failed mount ends the shell before sshd is started,
        // and the loop below sees the process stop instead of waiting for the whole limit.
        QString setup = QStringLiteral(
            "mount -t tmpfs -o mode=755 tmpfs /run && "
            "mkdir -m 755 /run/sshd && ");
        QFile system_accounts(QStringLiteral("/etc/passwd"));
        QByteArray accounts =
            system_accounts.open(QIODevice::ReadOnly) ? system_accounts.readAll() : QByteArray();
        // Two tests, because the entry may be the first line or follow a line break; a plain
        // search for "sshd:" would also match a longer name that ends in it.
        if (!accounts.startsWith("sshd:") && !accounts.contains("\nsshd:")) {
            // Without the line break the new entry would run on from the last account's line and
            // neither would parse.
            if (!accounts.isEmpty() && !accounts.endsWith('\n'))
                accounts += '\n';
            accounts += "sshd:x:64999:65534:privilege separation:/run/sshd:/usr/sbin/nologin\n";
            write_text(d.filePath(QStringLiteral("passwd")), accounts);
            setup += QStringLiteral("mount --bind \"%1\" /etc/passwd && ")
                         .arg(d.filePath(QStringLiteral("passwd")));
        }
        // The second "sh" becomes $0, so "$@" is exactly sshd and its arguments. Both unshare and
        // exec replace the process instead of adding a child, so terminate() in the destructor
        // reaches sshd itself.
        args = QStringList{QStringLiteral("-m"), QStringLiteral("sh"),
                           QStringLiteral("-c"), setup + QStringLiteral("exec \"$@\""),
                           QStringLiteral("sh"), sshd} +
               args;
        program = QStringLiteral("unshare");
    }
    sshd_.setProcessChannelMode(QProcess::MergedChannels);
    sshd_.start(program, args);
    const QDeadlineTimer deadline(START_LIMIT_MS);
    QByteArray log;
    // Ends early when the process dies, for example on a bad configuration. The output is gathered
    // in `log` because the awaited words may arrive split over two reads, and because the
    // exception quotes it.
    while (!deadline.hasExpired() && sshd_.state() != QProcess::NotRunning) {
        sshd_.waitForReadyRead(200);
        log += sshd_.readAll();
        if (log.contains("Server listening on"))
            return;
    }
    throw std::runtime_error("sshd did not start: " + log.toStdString());
}

// Asks sshd to stop first and kills it only if it outlasts the limit; the last wait collects the
// killed process.
OpenSshPeer::~OpenSshPeer() {
    if (sshd_.state() == QProcess::NotRunning)
        return;
    sshd_.terminate();
    if (!sshd_.waitForFinished(START_LIMIT_MS)) {
        sshd_.kill();
        sshd_.waitForFinished();
    }
}

// Shared by both public calls, which differ only in `extra`. The user's ssh configuration and
// known hosts are kept out with /dev/null and a file in `dir_`, so they cannot change what is
// measured. IdentitiesOnly stops an agent's keys from being offered first, and BatchMode makes a
// login problem fail instead of waiting at a prompt. The first connection records the host key,
// and later ones must match it.
QString OpenSshPeer::run_scp(const QStringList& extra, const QString& file,
                             const QString& destination) {
    const QDir d(dir_);
    QProcess scp;
    scp.setProcessChannelMode(QProcess::MergedChannels);
    scp.start(test::find_ssh_server_program(QStringLiteral("scp")),
              extra + QStringList{
                          QStringLiteral("-F"), QStringLiteral("/dev/null"), QStringLiteral("-P"),
                          QString::number(port_), QStringLiteral("-i"),
                          d.filePath(QStringLiteral("client_key")), QStringLiteral("-o"),
                          QStringLiteral("IdentitiesOnly=yes"), QStringLiteral("-o"),
                          QStringLiteral("BatchMode=yes"), QStringLiteral("-o"),
                          QStringLiteral("UserKnownHostsFile=") +
                              d.filePath(QStringLiteral("known_hosts")),
                          QStringLiteral("-o"), QStringLiteral("GlobalKnownHostsFile=/dev/null"),
                          QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=accept-new"),
                          file, current_user() + QStringLiteral("@127.0.0.1:") + destination});
    const bool ended = scp.waitForFinished(COPY_LIMIT_MS);
    const QString output = QString::fromLocal8Bit(scp.readAll());
    // The exit code means something only after a normal exit, so a time-out and a crash are tested
    // before it.
    if (!ended || scp.exitStatus() != QProcess::NormalExit || scp.exitCode() != 0)
        throw std::runtime_error("scp failed: " + output.toStdString());
    return output;
}

void OpenSshPeer::scp(const QString& file, const QString& destination) {
    run_scp({QStringLiteral("-q")}, file, destination);
}

// Makes a complete copy, as the cipher appears only in the verbose log of a real connection.
// Without a matching line it returns "unknown" instead of failing.
QString OpenSshPeer::negotiated_cipher(const QString& file, const QString& destination) {
    const QString log = run_scp({QStringLiteral("-v")}, file, destination);
    static const QRegularExpression cipher(
        QStringLiteral("kex: client->server cipher: (\\S+) MAC: (\\S+)"));
    const auto m = cipher.match(log);
    if (!m.hasMatch())
        return QStringLiteral("unknown");
    // Ciphers with built-in authentication have no separate MAC, which ssh reports as
    // "<implicit>"; then the cipher stands alone. Otherwise both are named, as in "aes128-ctr with
    // hmac-sha2-256".
    return m.captured(2) == QStringLiteral("<implicit>")
               ? m.captured(1)
               : m.captured(1) + QStringLiteral(" with ") + m.captured(2);
}

}  // namespace bench
