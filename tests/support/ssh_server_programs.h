#pragma once
// Where the SSH servers that tests and benchmarks run against are found. ./test (and ./bench)
// unpack their packages into the build tree rather than installing them (installing
// openssh-server would enable a system service); a server installed on the system also does.
#include <QByteArray>
#include <QString>

namespace test {

// The program `name` (sshd, dropbear, ssh-keygen, ...) from the unpacked tree first, then the
// system's folders; empty when neither has it.
QString find_ssh_server_program(const QString& name);

// The sshd_config lines that point an unpacked sshd at its unpacked helper programs (newer
// OpenSSH runs them from a path compiled into sshd); empty for a system sshd.
QByteArray unpacked_sshd_helpers(const QString& sshd);

}  // namespace test
