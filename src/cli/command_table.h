#pragma once
// The commands and options of sarn-k7-update as data. The parser takes its options from here, and
// --help, the manual page and the bash completion are all written from it, so none of the four
// can say something the others do not.
#include <vector>

namespace cli {

struct OptionSpec {
    const char* name;        // "--retries"
    const char* short_name;  // "-o", or nullptr
    const char* value;       // "N", or nullptr for a flag
    const char* help;
    bool repeatable = false;
    std::vector<const char*> choices = {};  // the only values it takes, when it is a word list
};

// How the shell completes a command's operand.
enum class OperandKind { none, file, host };

struct CommandSpec {
    const char* name;
    const char* operands;  // "IMAGE", "HOST[:PORT]", or ""
    OperandKind operand_kind;
    const char* summary;      // one line
    const char* description;  // a paragraph, lines broken where they should be
    std::vector<OptionSpec> options;
};

const std::vector<CommandSpec>& command_table();
// --help and --version, which stand alone.
const std::vector<OptionSpec>& global_options();

const CommandSpec* command_named(const char* name);
const OptionSpec* option_of(const CommandSpec& command, const char* name);

}  // namespace cli
