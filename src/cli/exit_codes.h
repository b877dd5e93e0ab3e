#pragma once
// What the program's exit status tells a script.
namespace cli {

enum ExitCode : int {
    EXIT_ALL_UPDATED = 0,         // every updatable unit updated (and back, when waited for)
    EXIT_NOT_ALL_UPDATED = 1,     // some updatable unit was not updated
    EXIT_NOTHING_TO_UPDATE = 2,   // no unit of the supported model and hardware versions
    EXIT_ACCOUNT_NOT_PROVEN = 3,  // wrong password, not the owner, or a changed host key
    EXIT_NO_MAIN_UNIT = 4,        // no main unit answered
    EXIT_BAD_USAGE = 64,          // the command line (or the image, or the password) is unusable
};

}  // namespace cli
