/*
 * Looks up SSH server programs, preferring copies unpacked in the build tree over installed ones,
 * and writes the configuration an unpacked sshd needs to find its helpers.
 */
#include "support/ssh_server_programs.h"

#include <QFileInfo>
#include <QStandardPaths>

#include <utility>

namespace test {

namespace {
const QString UNPACKED = QStringLiteral(SARN_BINARY_DIR "/test-ssh-servers");
}  // namespace

QString find_ssh_server_program(const QString& name) {
    return QStandardPaths::findExecutable(
        name, {UNPACKED + QStringLiteral("/usr/sbin"), UNPACKED + QStringLiteral("/usr/bin"),
               QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin"), QStringLiteral("/sbin"),
               QStringLiteral("/bin")});
}

QByteArray unpacked_sshd_helpers(const QString& sshd) {
    // The path prefix tells the two kinds apart, so pass the path as find_ssh_server_program
    // returned it.
    if (!sshd.startsWith(UNPACKED))
        return {};
    QByteArray lines;
    for (const auto& [option, file] :
         {std::pair{"SshdSessionPath", "sshd-session"}, std::pair{"SshdAuthPath", "sshd-auth"}}) {
        const QString helper = UNPACKED + QStringLiteral("/usr/lib/openssh/") + file;
        // A package without this helper gets no line for it.
        if (QFileInfo::exists(helper))
            lines += QByteArray(option) + " " + helper.toUtf8() + "\n";
    }
    return lines;
}

}  // namespace test
