#pragma once
// The command line: which command, and its options, checked before anything touches the network.
// The options themselves are those of command_table.h.
#include "wizard/update_run.h"

#include <QString>
#include <QStringList>
#include <stdexcept>

namespace cli {

// A command line that cannot be used; the message says what is wrong.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Command { help, version, scan, update, forget, generate_man, generate_completion };

// The most uploads at once: by default, and at most, the core's bound of a run.
inline constexpr int DEFAULT_PARALLEL = wizard::MAX_UPLOADS_AT_ONCE;

struct Arguments {
    Command command = Command::help;
    QString help_command;  // help: the command whose usage is asked for; empty: the summary
    bool json = false;
    bool verbose = false;
    QString output_file;     // empty: standard output
    QStringList interfaces;  // --interface, in the order given

    // scan: how long the network must stay silent before the scan ends.
    double scan_timeout_seconds = 2;

    // update
    QString image;
    QString email;
    bool password_stdin = false;
    int retries = 2;
    int parallel = DEFAULT_PARALLEL;
    double wait_reboot_seconds = 0;
    bool dry_run = false;
    bool progress_json = false;
    bool force = false;  // send an IMAGE whose name is not a firmware file's
    bool yes = false;    // do not ask before updating
    QString sha256;      // --sha256, in lower case; empty: not given

    // forget
    QString forget_host;
    int forget_port = 22;

    // the generators: where they write
    QString generated_file;
};

// `args` without the program's name. Throws UsageError.
Arguments parse_arguments(const QStringList& args);

// What can be told of a command line that may not parse, so that even its usage error comes out
// as the report it asks for: the command's name (empty when none is known) and --json.
struct ReportWish {
    QString command;
    bool json = false;
    QString output_file;
};
ReportWish report_wish(const QStringList& args);

}  // namespace cli
