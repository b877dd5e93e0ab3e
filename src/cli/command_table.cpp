/*
 * Defines the commands scan, update and forget with their options and help texts, and finds them
 * again by name. Each table is built on the first call and lives until the program ends, so the
 * references and pointers handed out stay valid and callers share one copy. The lookups are plain
 * walks over these short tables and yield a null pointer when nothing matches. The order of the
 * rows is the order in which the help, the manual and the completion present them.
 */
#include "command_table.h"

#include <cstring>

namespace cli {

namespace {

// Options that more than one command takes are defined once and copied into each command's list,
// so their wording cannot drift apart. A null value makes this one a flag.
const OptionSpec JSON{"--json", nullptr, nullptr,
                      "print the report as one JSON document (format_version 1; the schema is "
                      "docs/report.schema.json), on every path, failures included"};
// The value's name matters beyond the help: the bash completion offers file names only for a value
// spelled exactly "FILE".
const OptionSpec OUTPUT{"--output", "-o", "FILE",
                        "write the report to FILE (UTF-8, replaced atomically) instead of "
                        "standard output"};
const OptionSpec VERBOSE{"--verbose", nullptr, nullptr,
                         "timestamped lines on standard error: every step and every error in "
                         "full"};
// The final true marks it as repeatable, which the synopsis shows as dots after the bracket.
const OptionSpec INTERFACE{"--interface", nullptr, "NAME",
                           "ask only on the network interface NAME (may be given more than once)",
                           true};

}  // namespace

// The enum's generate_man and generate_completion have no row here, so the texts written from this
// table do not list them as commands.
const std::vector<CommandSpec>& command_table() {
    // The defaults named in the help texts (2 seconds of silence, 2 retries, 32 uploads, no wait
    // for the reboot) are typed words, not computed from the members of Arguments, so both places
    // must change together. In the entry for --progress, the false is spelled out only to reach
    // the word list after it.
    static const std::vector<CommandSpec> table{
        {"scan",
         "",
         OperandKind::none,
         "list every unit that answers on the network",
         "Asks every unit on the network (UDP broadcast to port 20002) and lists each one: "
         "address, SSH port, role, model, hardware version and whether it can be updated "
         "(model K7, hardware 1.0, 2.0 or 3.0). Exits 4 when no unit answered.",
         {JSON,
          {"--timeout", nullptr, "SECONDS",
           "how long the network must stay silent before the scan ends (2 by default)"},
          INTERFACE,
          OUTPUT,
          VERBOSE}},
        {"update",
         "IMAGE --email EMAIL",
         OperandKind::file,
         "update every unit of the mesh with IMAGE",
         "Finds the main unit, proves the owner's account on it (as the assistant's login "
         "does), scans, and uploads IMAGE to every updatable satellite at once, then to the main "
         "unit once every satellite has finished. A satellite whose upload failed holds the main "
         "unit back; a unit that refused the image (a non-zero \"error_code\" in its answer) "
         "counts as finished and is reported as refused. Ctrl-C (or SIGTERM, SIGHUP) starts no "
         "further upload, cuts the running ones and prints the report within 5 seconds; a second "
         "Ctrl-C ends the program at once.",
         {{"--email", nullptr, "EMAIL", "the e-mail address of the account that owns the mesh"},
          {"--password-stdin", nullptr, nullptr,
           "read the password from the first line of standard input; otherwise it is asked for "
           "on the terminal, without echo. It is never taken from the command line, and never "
           "printed or stored"},
          {"--retries", nullptr, "N",
           "try a failed upload, or a login whose connection was refused or timed out, again on "
           "a fresh session after a short pause, up to N more times (2 by default). A refused "
           "login, a changed host key and a refused image are not tried again"},
          {"--parallel", nullptr, "N",
           "upload to at most N units at a time, from 1 to 32 (32, the default)"},
          {"--wait-reboot", nullptr, "SECONDS",
           "after the uploads, watch the discovery answers until every updated unit has gone "
           "away and answers again, and report how long each took (0, the default: do not "
           "wait)"},
          {"--dry-run", nullptr, nullptr,
           "log in, scan and report the plan (the units in their order, the image's size and "
           "CRC-32, outcome planned); upload nothing"},
          JSON,
          {"--progress",
           nullptr,
           "MODE",
           "json: one JSON line per event on standard error (started, bytes at most 4 times a "
           "second per unit, attempt_failed, finished), each with the unit's address and the "
           "time; text (the default): lines for people",
           false,
           {"json", "text"}},
          VERBOSE,
          OUTPUT,
          INTERFACE}},
        {"forget",
         "HOST[:PORT]",
         OperandKind::host,
         "remove a unit's recorded SSH host key",
         "Removes a unit's recorded SSH host key (after the unit was replaced or reset). HOST is "
         "an IPv4 address, an IPv6 address (as [ADDRESS]:PORT with a port) or a host name, as "
         "the store writes it; PORT is the unit's SSH port, 22 when not given. Exits 1 when "
         "nothing was recorded for it.",
         {}},
    };
    return table;
}

// Kept apart from the commands' options, so option_of does not find these two; code that accepts
// them has to look here or test for them itself.
const std::vector<OptionSpec>& global_options() {
    static const std::vector<OptionSpec> options{
        {"--help", "-h", nullptr, "print this help and exit"},
        {"--version", nullptr, nullptr, "print the program's name and version and exit"},
    };
    return options;
}

// The match is exact and case-sensitive: "scan" is found, "Scan" and "sca" are not. The name must
// not be null, since strcmp reads it.
const CommandSpec* command_named(const char* name) {
    for (const CommandSpec& c : command_table())
        if (std::strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

// The long and the short spelling lead to the same entry, so "-o" and "--output" both give OUTPUT
// for scan. The short name is tested for null first because most options have none. The whole name
// must match, so "--output=x" finds nothing.
const OptionSpec* option_of(const CommandSpec& command, const char* name) {
    for (const OptionSpec& o : command.options)
        if (std::strcmp(o.name, name) == 0 ||
            (o.short_name && std::strcmp(o.short_name, name) == 0))
            return &o;
    return nullptr;
}

}  // namespace cli
