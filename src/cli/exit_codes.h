#pragma once
// What the program's exit status and its report's "error" tell a script: one table of the exit
// codes and one of the error kinds, which --help, the manual page and the README list. A failure
// is known by its kind alone; its exit code comes from the kind's row, never from the caller.
#include "qrx_tools/qrxv2/proto/error/error_kind.h"

#include <QString>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

enum ExitCode : int {
    EXIT_ALL_UPDATED = 0,            // every updatable unit updated (and back, when waited for)
    EXIT_NOT_ALL_UPDATED = 1,        // some updatable unit was not updated
    EXIT_NOTHING_TO_UPDATE = 2,      // no unit of the supported model and hardware versions
    EXIT_ACCOUNT_NOT_PROVEN = 3,     // wrong password, not the owner, or a changed host key
    EXIT_NO_MAIN_UNIT = 4,           // no main unit answered (scan: no unit answered)
    EXIT_MAIN_UNIT_UNREACHABLE = 5,  // found, but its SSH port could not be reached
    EXIT_UNSAFE_STORE = 77,          // a file that decides whom to trust is unsafe (NOPERM)
    EXIT_BAD_USAGE = 64,             // the command line, an unreadable IMAGE, no password
    EXIT_BAD_IMAGE = 65,             // IMAGE is not the published one (sysexits' DATAERR)
    EXIT_INTERNAL = 70,              // a fault of the program itself
    EXIT_WRITE_FAILED = 74,          // the report could not be written
    EXIT_INTERRUPTED = 130,          // Ctrl-C, SIGHUP, or the console closed
    EXIT_TERMINATED = 143,           // SIGTERM

    // The same codes for the commands that update nothing.
    EXIT_DONE = 0,               // help, --version, the generators; forget removed the key
    EXIT_NOTHING_FORGOTTEN = 1,  // forget: no key was recorded for that unit
    EXIT_NOT_ALL_ACCEPTED = 1,   // accept: some unit found was not accepted
};

// Why a run ended without doing its whole job; the report's "error": {"kind", ...}. Each kind has
// its row in error_kind_table() (its name, exit code and meaning).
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
    not_accepted,
    unsafe_store,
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
    // The kind of the error family (qrxv2::Error) that a Failure of this kind has.
    qrxv2::ErrorKind family_kind = qrxv2::ErrorKind::internal;
};

const std::vector<ExitCodeRow>& exit_code_table();
const std::vector<ErrorKindRow>& error_kind_table();

QString kind_name(ErrorKind kind);
// The kind's exit code; for `interrupted`, the one the signal calls for (130, or 143 for SIGTERM).
int exit_code_of(ErrorKind kind);
std::optional<ErrorKind> kind_named(const QString& name);

// The report's "error": {"kind", "message"}.
struct RunError {
    ErrorKind kind = ErrorKind::internal;
    QString message;
};

// A failure the updater names itself, of the error family like every error of the library and
// the core: its kind in the report, and its message.
class Failure : public std::runtime_error, public qrxv2::Error {
public:
    Failure(ErrorKind kind, const std::string& message);
    ErrorKind report_kind() const { return report_kind_; }

private:
    ErrorKind report_kind_;
};

// A command line that cannot be used (and no password to read); the message says what is wrong.
class UsageError : public Failure {
public:
    explicit UsageError(const std::string& message) : Failure(ErrorKind::usage, message) {}
};

// An IMAGE that cannot be sent: missing, not a file, unreadable, empty, or misnamed.
class ImageUnreadable : public Failure {
public:
    explicit ImageUnreadable(const std::string& message)
        : Failure(ErrorKind::image_unreadable, message) {}
};

// A fault of the program itself.
class InternalError : public Failure {
public:
    explicit InternalError(const std::string& message) : Failure(ErrorKind::internal, message) {}
};

// The report's error for any exception: a Failure's own kind, `interrupted` for an error of the
// family that says so, `usage` for an interface that cannot broadcast (it went away after the
// command line was checked), and `internal` for anything else.
RunError run_error_of(const std::exception_ptr& failure);

}  // namespace cli
