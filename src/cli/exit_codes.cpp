#include "exit_codes.h"

#include "terminal.h"

#include "wizard/discovery_runs.h"

namespace cli {

const std::vector<ExitCodeRow>& exit_code_table() {
    static const std::vector<ExitCodeRow> rows{
        {EXIT_ALL_UPDATED,
         "every updatable unit was updated (and came back, with --wait-reboot); "
         "scan: some unit answered; --dry-run: the plan is ready; update on a terminal: the "
         "question before it was not answered yes (nothing sent, every unit not_started)"},
        {EXIT_NOT_ALL_UPDATED,
         "some updatable unit was not updated (a unit new to the account's roster that nobody "
         "accepted is not_accepted, and the main unit of a new mesh that nobody accepted is "
         "the error not_accepted); forget: nothing was removed"},
        {EXIT_NOTHING_TO_UPDATE, "nothing to update"},
        {EXIT_ACCOUNT_NOT_PROVEN,
         "the account was not accepted: wrong password, not the owner, or a changed host key "
         "(the report's error kind says which)"},
        {EXIT_NO_MAIN_UNIT, "no main unit found (scan: no unit answered)"},
        {EXIT_MAIN_UNIT_UNREACHABLE,
         "the main unit was found but could not be reached (refused or timed out, after "
         "--retries more attempts): try again later"},
        {EXIT_UNSAFE_STORE,
         "the host-key store or the roster is a symbolic link, or another user could change "
         "it or its folder: it was neither read nor written, and no password was sent (the "
         "message names the file and how to make it safe)"},
        {EXIT_BAD_USAGE, "bad usage: the command line, an unreadable IMAGE, no password"},
        {EXIT_BAD_IMAGE,
         "IMAGE is not the published image: its SHA-256 differs from --sha256 or from "
         "IMAGE.sha256, or that file cannot be read as a checksum"},
        {EXIT_INTERNAL, "an internal error of the program (the report still comes out)"},
        {EXIT_WRITE_FAILED, "the report could not be written (a full disk, a closed pipe)"},
        {EXIT_INTERRUPTED,
         "interrupted by Ctrl-C, SIGHUP or the closed console; the report says "
         "which units were cut"},
        {EXIT_TERMINATED, "interrupted by SIGTERM"},
    };
    return rows;
}

const std::vector<ErrorKindRow>& error_kind_table() {
    static const std::vector<ErrorKindRow> rows{
        {ErrorKind::usage, "usage", EXIT_BAD_USAGE, "the command line cannot be used",
         qrxv2::ErrorKind::precondition},
        {ErrorKind::image_unreadable, "image_unreadable", EXIT_BAD_USAGE,
         "IMAGE is missing, empty, not a file, not readable or larger than 4294967295 bytes, or "
         "(without --force) its name does not end in \".bin\"",
         qrxv2::ErrorKind::file},
        {ErrorKind::image_checksum_mismatch, "image_checksum_mismatch", EXIT_BAD_IMAGE,
         "IMAGE's SHA-256 is not the published one (--sha256 or IMAGE.sha256), or IMAGE.sha256 "
         "is malformed; nothing was sent",
         qrxv2::ErrorKind::image_checksum_mismatch},
        {ErrorKind::image_changed, "image_changed", EXIT_NOT_ALL_UPDATED,
         "IMAGE changed on disk during the run: the upload that found it stopped before its "
         "last chunk, no further upload started, and the main unit was held back",
         qrxv2::ErrorKind::image_changed},
        {ErrorKind::no_main_unit, "no_main_unit", EXIT_NO_MAIN_UNIT,
         "no main unit answered the discovery (scan: no unit answered)"},
        {ErrorKind::main_unit_unreachable, "main_unit_unreachable", EXIT_MAIN_UNIT_UNREACHABLE,
         "the main unit answered the discovery, but its SSH port refused or timed out"},
        {ErrorKind::login_refused, "login_refused", EXIT_ACCOUNT_NOT_PROVEN,
         "the main unit refused the e-mail address or password"},
        {ErrorKind::not_owner, "not_owner", EXIT_ACCOUNT_NOT_PROVEN,
         "the account is not the one that owns the mesh"},
        {ErrorKind::host_key_changed, "host_key_changed", EXIT_ACCOUNT_NOT_PROVEN,
         "the main unit shows another host key than the one recorded (see forget)"},
        {ErrorKind::main_unit_ambiguous, "main_unit_ambiguous", EXIT_ACCOUNT_NOT_PROVEN,
         "two or more main units claim the account and the recorded key tells none apart: one "
         "may be posing as the main unit, so no password was sent"},
        {ErrorKind::not_accepted, "not_accepted", EXIT_NOT_ALL_UPDATED,
         "the main unit shows a host key the account has never had while it has a mesh (another "
         "mesh of the owner, or a device posing as its main unit) and nobody accepted it: no "
         "password was sent (accept it with --accept-new-units, on a terminal, or with accept)",
         qrxv2::ErrorKind::not_accepted},
        {ErrorKind::unsafe_store, "unsafe_store", EXIT_UNSAFE_STORE,
         "the host-key store or the roster is a link, or others could change it or its folder: "
         "neither was read or written, and no password was sent",
         qrxv2::ErrorKind::unsafe_store},
        {ErrorKind::interrupted, "interrupted", EXIT_INTERRUPTED,
         "a signal or Ctrl-C ended the run (143 for SIGTERM)", qrxv2::ErrorKind::interrupted},
        {ErrorKind::write_failed, "write_failed", EXIT_WRITE_FAILED,
         "the report could not be written (the message goes to standard error)"},
        {ErrorKind::internal, "internal", EXIT_INTERNAL, "a fault of the program itself"},
    };
    return rows;
}

// A kind without a row comes out as "internal", and exit_code_of likewise gives 70, so a new kind
// needs its row to be reported as itself.
QString kind_name(ErrorKind kind) {
    for (const ErrorKindRow& row : error_kind_table())
        if (row.kind == kind)
            return QString::fromLatin1(row.name);
    return QStringLiteral("internal");
}

namespace {

const ErrorKindRow* find_row(ErrorKind kind) {
    for (const ErrorKindRow& row : error_kind_table())
        if (row.kind == kind)
            return &row;
    return nullptr;
}

// A kind without a row (a fault of the table) is taken as internal.
const ErrorKindRow& row_of(ErrorKind kind) {
    const ErrorKindRow* row = find_row(kind);
    return row ? *row : *find_row(ErrorKind::internal);
}

}  // namespace

int exit_code_of(ErrorKind kind) {
    if (kind == ErrorKind::interrupted && interrupt_exit_code() != 0)
        return interrupt_exit_code();
    return row_of(kind).exit_code;
}

Failure::Failure(ErrorKind kind, const std::string& message)
    : std::runtime_error(message), qrxv2::Error(row_of(kind).family_kind), report_kind_(kind) {}

RunError run_error_of(const std::exception_ptr& failure) {
    if (!failure)
        return {ErrorKind::internal, QStringLiteral("unknown error")};
    const QString message = qrxv2::error_message_of(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const Failure& e) {
        return {e.report_kind(), message};
    } catch (const wizard::UnknownInterfaceError&) {
        return {ErrorKind::usage, message};
    } catch (...) {
    }
    if (qrxv2::error_kind_of(failure) == qrxv2::ErrorKind::interrupted)
        return {ErrorKind::interrupted, message};
    if (qrxv2::error_kind_of(failure) == qrxv2::ErrorKind::unsafe_store)
        return {ErrorKind::unsafe_store, message};
    return {ErrorKind::internal, message};
}

// The reverse of kind_name, with an exact match. An unknown name gives no value rather than
// internal, so the caller can tell the two apart.
std::optional<ErrorKind> kind_named(const QString& name) {
    for (const ErrorKindRow& row : error_kind_table())
        if (name == QLatin1String(row.name))
            return row.kind;
    return std::nullopt;
}

}  // namespace cli
