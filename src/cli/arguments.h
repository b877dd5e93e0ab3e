#pragma once
// The command line: which command, and its options, checked before anything touches the network.
#include <QString>
#include <QStringList>
#include <stdexcept>

namespace cli {

// A command line that cannot be used; the message says what is wrong.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Command { help, version, scan, update, forget };

struct Arguments {
    Command command = Command::help;
    bool json = false;

    // scan: how long the network must stay silent before the scan ends.
    double scan_timeout_seconds = 2;

    // update
    QString image;
    QString email;
    bool password_stdin = false;
    int retries = 2;
    int parallel = 0;  // 0: no limit
    double wait_reboot_seconds = 0;

    // forget
    QString forget_host;
    int forget_port = 22;
};

// `args` without the program's name. Throws UsageError.
Arguments parse_arguments(const QStringList& args);

// The text of --help.
QString help_text();

}  // namespace cli
