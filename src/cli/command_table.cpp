#include "command_table.h"

#include "commands.h"

#include "exit_codes.h"
#include "progress_display.h"
#include "terminal.h"

#include "qrx_tools/qrxv2/proto/qsn/packet.h"
#include "wizard/discovery_runs.h"
#include "wizard/global_vars.h"
#include "wizard/run_image.h"
#include "wizard/update_run.h"

#include <algorithm>
#include <cstring>

namespace cli {

namespace {

// The bounds of the numbers the options take.
constexpr double MAX_SCAN_TIMEOUT_SECONDS = 60;
constexpr double MAX_RETRIES = 100;
constexpr double MAX_WAIT_SECONDS = 3600;

const OptionSpec JSON{.name = "--json",
                      .help =
                          "print the report as one JSON document, on every path, failures "
                          "included; its schema (format_version 1): " SARN_SCHEMA_LOCATION,
                      .sets = &Arguments::json};
// accept and roster write a document of their own (see the README's section on host keys).
const OptionSpec ROSTER_JSON{.name = "--json",
                             .help =
                                 "print one JSON document (format_version 1): the owner "
                                 "digest, the units or meshes with their host key "
                                 "fingerprints, and the error, on every path",
                             .sets = &Arguments::json};
const OptionSpec SCAN_TIMEOUT{.name = "--timeout",
                              .value = "SECONDS",
                              .help =
                                  "how long the network must stay silent before the scan "
                                  "ends ({default} by default)",
                              .sets = &Arguments::scan_timeout_seconds,
                              .default_value = QString::number(wizard::DISCOVERY_TIMEOUT_SECONDS),
                              .low = 0.1,
                              .high = MAX_SCAN_TIMEOUT_SECONDS};
const OptionSpec OUTPUT{.name = "--output",
                        .short_name = "-o",
                        .value = "FILE",
                        .help =
                            "write the report to FILE (UTF-8, replaced atomically) instead "
                            "of standard output",
                        .sets = &Arguments::output_file,
                        .if_empty = "--output needs a file name",
                        .completion = ValueCompletion::file};
const OptionSpec VERBOSE{.name = "--verbose",
                         .help =
                             "timestamped lines on standard error: every step and every "
                             "error in full",
                         .sets = &Arguments::verbose};
const OptionSpec QUIET{.name = "--quiet",
                       .short_name = "-q",
                       .help =
                           "no progress and no messages on standard error: the report alone "
                           "(an error that ends the run is still told there)",
                       .sets = &Arguments::quiet};
const OptionSpec INTERFACE{.name = "--interface",
                           .value = "NAME",
                           .help =
                               "ask only on the network interface NAME (may be given more "
                               "than once)",
                           .sets = &Arguments::interfaces,
                           .if_empty = "--interface needs an interface name",
                           .repeatable = true,
                           .completion = ValueCompletion::interface};

}  // namespace

const std::vector<CommandSpec>& command_table() {
    static const std::vector<CommandSpec> table{
        {"scan",
         "",
         OperandKind::none,
         "list every unit that answers on the network",
         "Asks every unit on the network (UDP broadcast to port {discovery_port}) and lists each "
         "one: address, SSH port, role, model, hardware version and whether it can be updated "
         "({supported_units}). Exits {exit:no_main_unit} when no unit answered.",
         {JSON,
          SCAN_TIMEOUT,
          {.name = "--email",
           .value = "EMAIL",
           .help = "the owner account: each unit then gets a key exchange alone (no password) "
                   "and is listed with its host key's fingerprint and whether the account's "
                   "roster accepted it",
           .sets = &Arguments::email},
          INTERFACE,
          OUTPUT,
          VERBOSE,
          QUIET},
         run_scan_command,
         take_no_operands,
         ReportKind::units_found},
        {"update",
         "IMAGE --email EMAIL",
         OperandKind::image,
         "update every unit of the mesh with IMAGE",
         "Finds the main unit, proves the owner's account on it (as the assistant's login "
         "does), scans, and uploads IMAGE to every updatable satellite at once, then to the main "
         "unit once every satellite has finished. A satellite whose upload failed holds the main "
         "unit back; a unit that refused the image (a non-zero \"error_code\" in its answer) "
         "counts as finished and is reported as refused. Ctrl-C (or SIGTERM, SIGHUP) starts no "
         "further upload, cuts the running ones and prints the report within {report_within} "
         "seconds; a second Ctrl-C ends the program at once.",
         {{.name = "--email",
           .value = "EMAIL",
           .help = "the e-mail address of the account that owns the mesh",
           .sets = &Arguments::email,
           .if_empty = "update needs --email EMAIL, the owner account's e-mail address",
           .required = true},
          {.name = "--password-stdin",
           .help = "read the password from the first line of standard input; otherwise it is "
                   "asked for on the terminal, without echo. It is never taken from the command "
                   "line, and never printed or stored",
           .sets = &Arguments::password_stdin},
          {.name = "--retries",
           .value = "N",
           .help = "try a failed upload, or a login whose connection was refused or timed out, "
                   "again on a fresh session after a short pause, up to N more times ({default} "
                   "by default). A refused login, a changed host key and a refused image are not "
                   "tried again",
           .sets = &Arguments::retries,
           .default_value = QStringLiteral("2"),
           .low = 0,
           .high = MAX_RETRIES},
          {.name = "--parallel",
           .value = "N",
           .help = "upload to at most N units at a time, from {low} to {high} ({default}, the "
                   "default)",
           .sets = &Arguments::parallel,
           .default_value = QString::number(wizard::MAX_UPLOADS_AT_ONCE),
           .low = 1,
           .high = wizard::MAX_UPLOADS_AT_ONCE},
          {.name = "--wait-reboot",
           .value = "SECONDS",
           .help = "after the uploads, watch the discovery answers until every updated unit has "
                   "gone away and answers again, and report how long each took ({default}, the "
                   "default: do not wait)",
           .sets = &Arguments::wait_reboot_seconds,
           .default_value = QStringLiteral("0"),
           .low = 0,
           .high = MAX_WAIT_SECONDS},
          {.name = "--sha256",
           .value = "HEX",
           .help = "the image's published SHA-256 (64 hexadecimal digits): the run stops before "
                   "the login when IMAGE's differs (exit {exit:image_checksum_mismatch}). A file "
                   "IMAGE.sha256 beside the image (the form sha256sum writes) is checked the same "
                   "way whenever there is one",
           .sets = &Arguments::sha256,
           .form = wizard::sha256_hex_of,
           .if_malformed = "--sha256 takes the image's SHA-256: 64 hexadecimal digits"},
          {.name = "--dry-run",
           .help = "log in, scan and report the plan (the units in their order, the image's size "
                   "and CRC-32, outcome planned); upload nothing",
           .sets = &Arguments::dry_run},
          {.name = "--yes",
           .short_name = "-y",
           .help = "do not ask before updating. On a terminal, once the scan is done, update "
                   "shows the plan (the units in their order, the image's name, size and CRC-32) "
                   "and asks \"Update N units? [y/N]\" on the terminal itself, never on standard "
                   "input; only \"y\" or \"yes\" goes on, and any other answer exits 0 with "
                   "every unit not_started. --json, --dry-run and a run without a terminal do not "
                   "ask either",
           .sets = &Arguments::yes},
          {.name = "--accept-new-units",
           .help = "accept the units that are new to the account's roster (the units whose SSH "
                   "host keys nobody has accepted for this account: a new satellite, the main "
                   "unit of another mesh) and record them, without asking. Without it, a new unit "
                   "gets no password unless the question on a terminal was answered yes; with "
                   "--yes, --json or no terminal it is reported not_accepted (a new main unit: "
                   "the error not_accepted), and the exit status is 1",
           .sets = &Arguments::accept_new_units},
          {.name = "--force",
           .help = "send an IMAGE whose name does not end in \".bin\" all the same; without it "
                   "such a name is refused (exit {exit:image_unreadable}, image_unreadable) before "
                   "any login, as the assistant's import page refuses it",
           .sets = &Arguments::force},
          JSON,
          {.name = "--progress",
           .value = "MODE",
           .help = "json: one JSON line per event on standard error (started, bytes at most "
                   "{bytes_events_per_second} times a second per unit, attempt_failed, finished), "
                   "each with the unit's address and the time; {default} (the default): lines "
                   "for people",
           .sets = &Arguments::progress,
           .default_value = QStringLiteral("text"),
           .choices = {"json", "text"}},
          VERBOSE,
          QUIET,
          OUTPUT,
          INTERFACE},
         run_update_command,
         take_image_operand,
         ReportKind::run_outcomes},
        {"accept",
         "--email EMAIL",
         OperandKind::none,
         "accept the mesh's units into the account's roster, without updating",
         "Finds the account's main unit and scans, as update does, then shows every unit by its "
         "SSH host key (a key exchange alone: no password is sent to any unit) and marks the "
         "ones new to the account's roster. On a terminal it asks \"Accept these N units? "
         "[y/N]\"; --yes accepts every new unit found; the accepted ones are recorded, so that "
         "later updates send them the password without asking. An account's first main unit "
         "starts its first mesh; a main unit the account has never had starts another. Exits 0 "
         "when every unit found is in the roster, 1 when some was not accepted or could not be "
         "reached.",
         {{.name = "--email",
           .value = "EMAIL",
           .help = "the e-mail address of the account that owns the mesh",
           .sets = &Arguments::email,
           .if_empty = "accept needs --email EMAIL, the owner account's e-mail address",
           .required = true},
          {.name = "--yes",
           .short_name = "-y",
           .help = "accept every new unit found without asking",
           .sets = &Arguments::yes},
          SCAN_TIMEOUT,
          ROSTER_JSON,
          INTERFACE},
         run_accept_command,
         take_no_operands,
         ReportKind::none},
        {"roster",
         "--email EMAIL",
         OperandKind::none,
         "list or forget the account's units by their host keys",
         "Lists the meshes recorded for the account: each main unit and its satellites, with "
         "their SSH host key fingerprints, where and as what each was seen last and when it was "
         "accepted. With --forget, removes the unit with that key (a main unit takes its mesh "
         "with it): it is new again on the next run. Exits 1 when --forget found nothing.",
         {{.name = "--email",
           .value = "EMAIL",
           .help = "the e-mail address of the account",
           .sets = &Arguments::email,
           .if_empty = "roster needs --email EMAIL, the owner account's e-mail address",
           .required = true},
          {.name = "--forget",
           .value = "KEY",
           .help = "forget the unit whose host key fingerprint is KEY (SHA256:..., as the list "
                   "shows it)",
           .sets = &Arguments::roster_forget,
           .if_empty = "--forget needs a host key fingerprint (SHA256:...)"},
          ROSTER_JSON,
          OUTPUT},
         run_roster_command,
         take_no_operands,
         ReportKind::none},
        {"forget",
         "HOST[:PORT]",
         OperandKind::host,
         "remove a unit's recorded SSH host key",
         "Removes a unit's recorded SSH host key (after the unit was replaced or reset). HOST is "
         "an IPv4 address, an IPv6 address (as [ADDRESS]:PORT with a port) or a host name, as "
         "the store writes it; PORT is the unit's SSH port, 22 when not given. Exits 1 when "
         "nothing was recorded for it.",
         {},
         run_forget,
         take_forget_target,
         ReportKind::none},
    };
    return table;
}

const std::vector<ExampleSpec>& example_table() {
    static const std::vector<ExampleSpec> examples{
        {"List the units on the network, and which of them can be updated:", "sarn-k7-update scan"},
        {"Update every unit with an image, asked for the password and for a yes on the terminal:",
         "sarn-k7-update update firmware/K7-2.4.1.bin --email owner@example.com"},
        {"See the plan without sending anything:",
         "sarn-k7-update update firmware.bin --email owner@example.com --dry-run"},
        {"Forget the host key of a unit that was replaced:", "sarn-k7-update forget 192.168.1.1"},
        {"Accept a site's units once (shown by their host keys, no password sent), then list "
         "them:",
         "sarn-k7-update accept --email owner@example.com --yes\n"
         "sarn-k7-update roster --email owner@example.com"},
        {"A script that updates the mesh and tells each exit status apart (it asks nothing: "
         "--json, and no terminal):",
         R"script(#!/bin/sh
# Updates the mesh this computer is on; the password comes from a file only its owner reads.
set -u
sarn-k7-update update firmware.bin --email owner@example.com --password-stdin --json \
    --retries 2 --wait-reboot 300 --output report.json < ~/.config/mesh-password
status=$?
kind=$(python3 -c 'import json; e = json.load(open("report.json"))["error"]; print(e["kind"] if e else "")')
case $status in
  0) echo "every unit updated and back" ;;
  1) echo "some units were not updated:"
     python3 -c 'import json; [print(" ", u["address"], u["port"], u["outcome"],
                                        u.get("error_kind", ""), u.get("error", ""))
        for u in json.load(open("report.json"))["units"]
        if u["outcome"] not in ("updated", "not_updatable")]' ;;
  2) echo "no unit of the supported model and hardware versions" ;;
  3) echo "the account was not accepted: $kind" ;;   # login_refused, not_owner, host_key_changed,
                                                      # main_unit_ambiguous
  4) echo "no main unit found: is this computer on the mesh's network?" ;;
  5) echo "the main unit did not let us in; trying again later"; exit 75 ;;
  130|143) echo "interrupted; report.json says which units got the image" ;;
  74) echo "the report could not be written" ;;
  *) echo "failed ($status, $kind)" ;;
esac
)script"},
    };
    return examples;
}

const std::vector<EnvironmentSpec>& environment_table() {
    static const std::vector<EnvironmentSpec> variables{
        {"TERM",
         "on a terminal, \"dumb\" (or, except on Windows, an empty or missing TERM) gives plain "
         "progress lines instead of lines redrawn in place"},
        {"XDG_DATA_HOME",
         "the folder of the known-hosts store and the roster on Linux (~/.local/share when unset "
         "or empty)"},
        {"HOME", "on Linux, the known-hosts store's folder when XDG_DATA_HOME is unset"},
        {"APPDATA", "on Windows, the folder of the known-hosts store"},
        {"SARN_K7_UPDATE_TEST_FAULT",
         "for the program's own tests only (\"internal\" forces an internal error); leave it "
         "unset"},
    };
    return variables;
}

const std::vector<OptionSpec>& global_options() {
    static const std::vector<OptionSpec> options{
        {.name = "--help",
         .short_name = "-h",
         .help = "print a summary of the commands and exit; after a command, that command's "
                 "usage and options",
         .run = run_help},
        {.name = "--version",
         .help = "print the program's name and version and exit",
         .run = run_version},
    };
    return options;
}

const std::vector<OptionSpec>& build_options() {
    static const std::vector<OptionSpec> options{
        {.name = "--generate-man",
         .value = "FILE",
         .sets = &Arguments::generated_file,
         .run = run_generate_man},
        {.name = "--generate-completion",
         .value = "FILE",
         .sets = &Arguments::generated_file,
         .run = run_generate_completion},
        {.name = "--generate-manual-text",
         .value = "FILE",
         .sets = &Arguments::generated_file,
         .run = run_generate_manual_text},
        // The bash completion's question: what may stand for the last word of the line.
        {.name = "--complete-args",
         .value = "LINE",
         .sets = &Arguments::completion_line,
         .run = run_complete_args},
    };
    return options;
}

namespace {

// The units the updater can update, as people read them: "model K7, hardware 1.0, 2.0 or 3.0".
QString supported_units_text() {
    const wizard::GlobalVars supported;
    QStringList versions = supported.hardware_version();
    const QString last = versions.takeLast();
    return QStringLiteral("model %1, hardware %2")
        .arg(supported.device_model(),
             versions.isEmpty() ? last : versions.join(QStringLiteral(", ")) + " or " + last);
}

// A help text with the values it names filled in from where they are defined, so that no text
// restates a constant: {discovery_port}, {supported_units}, {report_within},
// {bytes_events_per_second} and {exit:KIND} (the exit code of an error kind).
QString with_values(const char* help) {
    QString text = QString::fromLatin1(help);
    text.replace(QLatin1String("{discovery_port}"), QString::number(qrxv2::qsn::LISTEN_PORT));
    text.replace(QLatin1String("{supported_units}"), supported_units_text());
    text.replace(QLatin1String("{report_within}"),
                 QString::number(INTERRUPT_REPORT_PROMISE.count()));
    text.replace(
        QLatin1String("{bytes_events_per_second}"),
        QString::number(std::chrono::milliseconds(std::chrono::seconds(1)) / BYTES_EVENT_INTERVAL));
    for (const ErrorKindRow& row : error_kind_table())
        text.replace(QStringLiteral("{exit:%1}").arg(QLatin1String(row.name)),
                     QString::number(row.exit_code));
    return text;
}

}  // namespace

QString option_help(const OptionSpec& option) {
    QString text = with_values(option.help);
    text.replace(QLatin1String("{default}"), option.default_value);
    text.replace(QLatin1String("{low}"), QString::number(option.low));
    text.replace(QLatin1String("{high}"), QString::number(option.high));
    return text;
}

QString command_description(const CommandSpec& command) {
    return with_values(command.description);
}

// The match is exact and case-sensitive: "scan" is found, "Scan" and "sca" are not. The name must
// not be null, since strcmp reads it.
const CommandSpec* command_named(const char* name) {
    for (const CommandSpec& c : command_table())
        if (std::strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

ReportKind report_kind_of(const QString& command) {
    const QByteArray name = command.toUtf8();
    const CommandSpec* c = command_named(name.constData());
    return c ? c->report : ReportKind::none;
}

namespace {

// Levenshtein distance, by characters.
int edit_distance(const QString& a, const QString& b) {
    std::vector<int> row(size_t(b.size()) + 1);
    for (size_t j = 0; j < row.size(); ++j) row[j] = int(j);
    for (int i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = i;
        for (int j = 1; j <= b.size(); ++j) {
            const int above = row[size_t(j)];
            row[size_t(j)] = std::min(
                {above + 1, row[size_t(j) - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row.back();
}

}  // namespace

QString nearest_name(const QString& word, const std::vector<const char*>& names) {
    QString best;
    int best_distance = MAX_SUGGESTION_DISTANCE + 1;
    for (const char* name : names) {
        const int d = edit_distance(word, QString::fromLatin1(name));
        if (d < best_distance) {
            best_distance = d;
            best = QString::fromLatin1(name);
        }
    }
    return best;
}

std::vector<const char*> command_names() {
    std::vector<const char*> names;
    for (const CommandSpec& c : command_table()) names.push_back(c.name);
    names.push_back("help");
    return names;
}

std::vector<const char*> option_names(const CommandSpec& command) {
    std::vector<const char*> names;
    for (const OptionSpec& o : command.options) names.push_back(o.name);
    for (const OptionSpec& o : global_options()) names.push_back(o.name);
    return names;
}

namespace {

const OptionSpec* named(const std::vector<OptionSpec>& options, const char* name) {
    for (const OptionSpec& o : options)
        if (std::strcmp(o.name, name) == 0 ||
            (o.short_name && std::strcmp(o.short_name, name) == 0))
            return &o;
    return nullptr;
}

}  // namespace

const OptionSpec* option_of(const CommandSpec& command, const char* name) {
    return named(command.options, name);
}

const OptionSpec* standalone_option(const char* name) {
    const OptionSpec* global = named(global_options(), name);
    return global ? global : named(build_options(), name);
}

}  // namespace cli
