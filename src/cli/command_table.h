#pragma once
// The commands and options of sarn-k7-update as data. The parser takes its options from here, and
// --help, the manual page and the bash completion are all written from it, so none of the four
// can say something the others do not.
#include <QString>

#include <vector>

namespace cli {

// How the shell completes an option's value.
enum class ValueCompletion { none, file, interface };

struct OptionSpec {
    const char* name;        // "--retries"
    const char* short_name;  // "-o", or nullptr
    const char* value;       // "N", or nullptr for a flag
    const char* help;
    bool repeatable = false;
    std::vector<const char*> choices = {};  // the only values it takes, when it is a word list
    ValueCompletion completion = ValueCompletion::none;
};

// How the shell completes a command's operand: nothing, a firmware image (".bin" files and
// folders), or a host of the known-hosts store.
enum class OperandKind { none, image, host };

struct CommandSpec {
    const char* name;
    const char* operands;  // "IMAGE", "HOST[:PORT]", or ""
    OperandKind operand_kind;
    const char* summary;      // one line
    const char* description;  // a paragraph, lines broken where they should be
    std::vector<OptionSpec> options;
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

const CommandSpec* command_named(const char* name);
const OptionSpec* option_of(const CommandSpec& command, const char* name);

// A mistyped word is answered with the nearest name of the table, when it is this close (in
// characters added, removed or replaced).
inline constexpr int MAX_SUGGESTION_DISTANCE = 2;
// The name of `names` nearest to `word`, or nothing when none is within the distance above.
QString nearest_name(const QString& word, const std::vector<const char*>& names);
// The commands (and "help"); a command's options and the general ones.
std::vector<const char*> command_names();
std::vector<const char*> option_names(const CommandSpec& command);

}  // namespace cli
