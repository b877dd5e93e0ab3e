#pragma once
// The command line: which command, and its options, checked before anything touches the network.
// The options themselves are those of command_table.h.
#include "exit_codes.h"

#include <QString>
#include <QStringList>

namespace cli {

struct Arguments;
struct Destination;
// What a command line runs: a command of the table, --help, --version or a generator. Returns
// the exit code.
using CommandHandler = int (*)(const Arguments& args, const Destination& to);

// What a command line asks for. The options' defaults and ranges are their rows' in
// command_table.cpp, which the parser applies before it reads the command line.
struct Arguments {
    CommandHandler run = nullptr;
    QString help_command;  // help: the command whose usage is asked for; empty: the summary
    bool json = false;
    bool verbose = false;
    bool quiet = false;
    QString output_file;     // empty: standard output
    QStringList interfaces;  // --interface, in the order given

    // scan: how long the network must stay silent before the scan ends.
    double scan_timeout_seconds = 0;

    // update
    QString image;
    QString email;
    bool password_stdin = false;
    int retries = 0;
    int parallel = 0;
    double wait_reboot_seconds = 0;
    bool dry_run = false;
    QString progress;               // "text" or "json"
    bool force = false;             // send an IMAGE whose name is not a firmware file's
    bool yes = false;               // do not ask before updating
    bool accept_new_units = false;  // units new to the account's roster are accepted
    QString sha256;                 // --sha256, in lower case; empty: not given

    // roster: the host key fingerprint of the unit to forget; empty: list
    QString roster_forget;

    // forget
    QString forget_host;
    int forget_port = 0;

    // the generators: where they write
    QString generated_file;
    // --complete-args: the command line typed so far, up to the cursor
    QString completion_line;

    bool progress_json() const { return progress == QLatin1String("json"); }
};

// `args` without the program's name: the handler to run, and what it is asked to do. Throws
// UsageError.
Arguments parse_arguments(const QStringList& args);

// The operands of the commands, as their rows take them. Throw UsageError.
void take_no_operands(Arguments& args, const QStringList& words);
void take_image_operand(Arguments& args, const QStringList& words);
// HOST, HOST:PORT, [IPv6]:PORT or a bare IPv6 address, as the host-key store names its entries.
void take_forget_target(Arguments& args, const QStringList& words);

// What can be told of a command line that may not parse, so that even its usage error comes out
// as the report it asks for: the command's name (empty when none is known) and --json.
struct ReportWish {
    QString command;
    bool json = false;
    QString output_file;
};
ReportWish report_wish(const QStringList& args);

}  // namespace cli
