#pragma once
// What the program's exit status and its report's "error" tell a script: one table of the exit
// codes and one of the error kinds, which --help, the manual page and the README list.
#include "qrx_tools/qrxv2/proto/error/error_kind.h"

#include <QString>

#include <optional>
#include <vector>

namespace cli {

enum ExitCode : int {
    EXIT_ALL_UPDATED = 0,            // every updatable unit updated (and back, when waited for)
    EXIT_NOT_ALL_UPDATED = 1,        // some updatable unit was not updated
    EXIT_NOTHING_TO_UPDATE = 2,      // no unit of the supported model and hardware versions
    EXIT_ACCOUNT_NOT_PROVEN = 3,     // wrong password, not the owner, or a changed host key
    EXIT_NO_MAIN_UNIT = 4,           // no main unit answered (scan: no unit answered)
    EXIT_MAIN_UNIT_UNREACHABLE = 5,  // found, but its SSH port could not be reached
    EXIT_BAD_USAGE = 64,             // the command line, an unreadable IMAGE, no password
    EXIT_BAD_IMAGE = 65,             // IMAGE is not the published one (sysexits' DATAERR)
    EXIT_INTERNAL = 70,              // a fault of the program itself
    EXIT_WRITE_FAILED = 74,          // the report could not be written
    EXIT_INTERRUPTED = 130,          // Ctrl-C, SIGHUP, or the console closed
    EXIT_TERMINATED = 143,           // SIGTERM
};

// Why a run ended without doing its whole job; the report's "error": {"kind", ...}.
enum class ErrorKind {
    usage,
    image_unreadable,
    image_checksum_mismatch,
    image_changed,
    no_main_unit,
    main_unit_unreachable,
    login_refused,
    not_owner,
    host_key_changed,
    main_unit_ambiguous,
    interrupted,
    write_failed,
    internal,
};

struct ExitCodeRow {
    int code;
    const char* meaning;
};

struct ErrorKindRow {
    ErrorKind kind;
    const char* name;
    int exit_code;  // the interrupt's code depends on the signal: 130 stands for both
    const char* meaning;
};

const std::vector<ExitCodeRow>& exit_code_table();
const std::vector<ErrorKindRow>& error_kind_table();

QString kind_name(ErrorKind kind);
int exit_code_of(ErrorKind kind);
std::optional<ErrorKind> kind_named(const QString& name);

// Why the session that proves the account did not open, as the report names it: the account's
// fault (a refused password, a changed host key: exit 3), or else a main unit that could not be
// reached (exit 5: try again later).
ErrorKind login_failure_kind(qrxv2::ErrorKind failure);

}  // namespace cli
