// The machine's description from Linux's /proc and uname; elsewhere only what Qt knows.
#include "machine.h"

#include <libssh/libssh.h>
#include <zlib.h>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QThread>

#ifdef __linux__
#include <sys/utsname.h>
#endif

namespace bench {

namespace {

// The pattern must have a capture group: the first one of the first match is returned, trimmed. A
// file that cannot be opened, as on systems without /proc, gives "unknown", as does a missing
// match.
QString first_match(const QString& path, const QString& pattern) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    // Multiline makes ^ and $ match at each line, not just at the ends of the whole text.
    const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
    const auto m = re.match(QString::fromLocal8Bit(file.readAll()));
    return m.hasMatch() ? m.captured(1).trimmed() : QStringLiteral("unknown");
}

// Returns just the first line of what the program prints; its exit code is not looked at.
QString tool_version(const QString& program, const QStringList& arguments) {
    QProcess p;
    // Merged because some programs, ssh -V among them, print their version to standard error.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    // Also false when the program could not be started, so a missing tool and one that runs past
    // 10 s read the same.
    if (!p.waitForFinished(10000))
        return QStringLiteral("not found");
    const QString out = QString::fromLocal8Bit(p.readAll()).trimmed();
    return out.isEmpty() ? QStringLiteral("not found") : out.section(QLatin1Char('\n'), 0, 0);
}

// Clang is tested first because it defines __GNUC__ as well and would otherwise be reported as
// GCC.
QString compiler() {
#if defined(__clang__)
    return QStringLiteral("clang ") + QStringLiteral(__clang_version__);
#elif defined(__GNUC__)
    return QStringLiteral("GCC ") + QStringLiteral(__VERSION__);
#elif defined(_MSC_VER)
    return QStringLiteral("MSVC ") + QString::number(_MSC_VER);
#else
    return QStringLiteral("unknown");
#endif
}

}  // namespace

QString describe_machine() {
    // Qt's answer is the fallback that stays in place when uname is not available or fails.
    QString kernel = QSysInfo::kernelType() + QLatin1Char(' ') + QSysInfo::kernelVersion();
#ifdef __linux__
    utsname u{};
    if (uname(&u) == 0)
        kernel = QString::fromLatin1(u.sysname) + QLatin1Char(' ') + QString::fromLatin1(u.release);
#endif
    // Only the digits are captured, in KiB. For example, 16384000 / 1048576 = 15.625, shown as
    // "15.6 GiB".
    const QString memory_kib =
        first_match(QStringLiteral("/proc/meminfo"), QStringLiteral("^MemTotal:\\s*(\\d+)"));
    // The text "unknown" does not convert, which clears ok and keeps a false 0.0 GiB out of the
    // report.
    bool ok = false;
    const double memory_gib = memory_kib.toDouble(&ok) / (1024.0 * 1024.0);
    QString lines;
    // Linux repeats this entry for each logical processor; the first stands for them all.
    lines += QStringLiteral("- Processor: %1\n")
                 .arg(first_match(QStringLiteral("/proc/cpuinfo"),
                                  QStringLiteral("^model name\\s*:\\s*(.*)$")));
    lines += QStringLiteral("- Logical cores available: %1\n").arg(QThread::idealThreadCount());
    lines += QStringLiteral("- Memory: %1\n")
                 .arg(ok ? QString::number(memory_gib, 'f', 1) + QStringLiteral(" GiB")
                         : QStringLiteral("unknown"));
    lines += QStringLiteral("- System: %1, %2\n").arg(QSysInfo::prettyProductName(), kernel);
    lines += QStringLiteral("- Compiler: %1, build type %2\n")
                 .arg(compiler(), QStringLiteral(SARN_BENCH_BUILD_TYPE));
    // These calls give the versions loaded at run time, which may differ from the headers compiled
    // against. The 0 asks libssh for no minimum version, so it returns its version string.
    lines += QStringLiteral("- Libraries: Qt %1, libssh %2, zlib %3\n")
                 .arg(QString::fromLatin1(qVersion()), QString::fromLatin1(ssh_version(0)),
                      QString::fromLatin1(zlibVersion()));
    lines += QStringLiteral("- OpenSSH (the comparison): %1\n")
                 .arg(tool_version(QStringLiteral("ssh"), {QStringLiteral("-V")}));
    return lines;
}

}  // namespace bench
