#pragma once
// The commands and options of sarn-k7-update as data. The parser takes from here what each
// option sets, its default and its range, and what each command runs; --help, the manual page and
// the bash completion are all written from it, so none of the four can say something the others
// do not. A new option is one row; a new command, one row and its handler.
#include "arguments.h"

#include <QString>

#include <optional>
#include <variant>
#include <vector>

namespace cli {

// How the shell completes an option's value.
enum class ValueCompletion { none, file, interface };

// The member of Arguments an option sets, and so how its value is read: a flag (bool) is set
// by its name alone; text (QString) is taken as given, or added to a list (QStringList); a whole
// number (int) or a number of seconds (double) must lie in the row's range.
using OptionTarget = std::variant<std::monostate, bool Arguments::*, QString Arguments::*,
                                  QStringList Arguments::*, int Arguments::*, double Arguments::*>;

struct OptionSpec {
    const char* name;                  // "--retries"
    const char* short_name = nullptr;  // "-o", or nullptr
    const char* value = nullptr;       // "N", or nullptr for a flag
    // In the help, "{default}", "{low}" and "{high}" stand for the row's own values, and
    // "{discovery_port}", "{exit:KIND}" and their kin for values defined elsewhere.
    const char* help = "";
    OptionTarget sets = {};
    QString default_value = {};  // read as the command line's value before it; null: none
    double low = 0;              // the range of a number
    double high = 0;
    const char* if_empty = nullptr;  // the usage error for an empty or blank value
    bool required = false;           // the command needs it (the error: if_empty)
    bool repeatable = false;
    std::vector<const char*> choices = {};  // the only values it takes, when it is a word list
    ValueCompletion completion = ValueCompletion::none;
    // The value's only form, when it has one: the value as it is kept (normalised), or nothing
    // when it is not of that form (the usage error: if_malformed).
    std::optional<QString> (*form)(const QString& value) = nullptr;
    const char* if_malformed = nullptr;
    CommandHandler run = nullptr;  // --help, --version, the generators: what they run instead
};

// How the shell completes a command's operand: nothing, a firmware image (".bin" files and
// folders), or a host of the known-hosts store.
enum class OperandKind { none, image, host };

// What the command's report (its table, its closing sentence, its JSON) tells of each unit:
// nothing of its own (the command reports otherwise), what a scan found, or a run's outcome (the
// image, the plan or what each unit did; its help explains the outcomes).
enum class ReportKind { none, units_found, run_outcomes };

struct CommandSpec {
    const char* name;
    const char* operands;  // "IMAGE", "HOST[:PORT]", or ""
    OperandKind operand_kind;
    const char* summary;      // one line
    const char* description;  // a paragraph, lines broken where they should be
    std::vector<OptionSpec> options;
    CommandHandler run;
    // Takes the words that are not options (checked: their number and form). Throws UsageError.
    void (*take_operands)(Arguments& args, const QStringList& words);
    ReportKind report;
};

// An example of the manual page: what it does, and the command lines (or a script) as typed.
struct ExampleSpec {
    const char* description;
    const char* text;
};

// Where the program reads from its environment, for the manual page.
struct EnvironmentSpec {
    const char* name;
    const char* meaning;
};

const std::vector<CommandSpec>& command_table();
const std::vector<ExampleSpec>& example_table();
const std::vector<EnvironmentSpec>& environment_table();
// --help and --version, which stand alone.
const std::vector<OptionSpec>& global_options();
// What the build runs to write the manual page and the completion; not for people, so no help
// names them.
const std::vector<OptionSpec>& build_options();

// The option's help with its default and range written in.
QString option_help(const OptionSpec& option);
// A command's description with the values it names filled in from where they are defined.
QString command_description(const CommandSpec& command);

const CommandSpec* command_named(const char* name);
// The report kind of the command of that name (none for no command).
ReportKind report_kind_of(const QString& command);
const OptionSpec* option_of(const CommandSpec& command, const char* name);
// One of global_options() or build_options(), by its name or short name.
const OptionSpec* standalone_option(const char* name);

// A mistyped word is answered with the nearest name of the table, when it is this close (in
// characters added, removed or replaced).
inline constexpr int MAX_SUGGESTION_DISTANCE = 2;
// The name of `names` nearest to `word`, or nothing when none is within the distance above.
QString nearest_name(const QString& word, const std::vector<const char*>& names);
// The commands (and "help"); a command's options and the general ones.
std::vector<const char*> command_names();
std::vector<const char*> option_names(const CommandSpec& command);

}  // namespace cli
