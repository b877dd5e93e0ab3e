#pragma once
// The one family of every error the library and the wizard core raise: whatever its type, an
// error says what kind of failure it is, so that a caller decides (retry, blame the account, tell
// the user) from the kind alone and never by rethrowing and catching type after type.
#include <QString>

#include <exception>

namespace qrxv2 {

enum class ErrorKind {
    timeout,        // a wait ran past its bound
    connection,     // the peer could not be reached, or the connection broke or was closed
    login_refused,  // the unit refused the user name and password
    host_key,       // the unit's host key differs from the one recorded for it
    protocol,       // a peer broke the protocol: a malformed packet or reply
    unit_error,     // the unit answered with an error code of its own
    file,           // a file could not be opened, read or written
    ssh,            // any other failure of the SSH library
    os,             // any other failure the operating system reported
    precondition,   // a call made in the wrong state, or with unusable arguments
    interrupted,    // the work was stopped on request
    image_changed,  // the request data read for an upload is not the data announced for it
    image_checksum_mismatch,  // an image is not the one its published checksum names
    unsafe_store,             // a file that decides whom to trust could be changed by another user
    not_accepted,  // a unit's host key is not in the account's roster, and nobody accepted it
    internal,      // not an error of this family: a fault of the program
};

// The base that every error of the library and the core derives from, beside its standard type
// (std::runtime_error and the like). The message is the standard type's what().
class Error {
public:
    virtual ~Error() = default;
    ErrorKind kind() const { return kind_; }

protected:
    explicit Error(ErrorKind kind) : kind_(kind) {}

private:
    ErrorKind kind_;
};

// The kind of any exception: its own for this family, `internal` for anything else.
ErrorKind error_kind_of(const std::exception& error);
ErrorKind error_kind_of(const std::exception_ptr& error);
// The message of any exception ("unknown error" for one that is not a std::exception).
QString error_message_of(const std::exception_ptr& error);

// A failure that will be the same on the next attempt: retrying cannot help.
bool is_lasting(ErrorKind kind);

// A short stable name ("timeout", "host_key", ...), for logs and machine-readable reports.
const char* error_kind_name(ErrorKind kind);

}  // namespace qrxv2
