#pragma once
// Errors of the platform layer (sockets, files, SSH, JSON). They are not protocol errors:
// they pass through the library unchanged, and callers tell them apart by their kind (or type).
#include "qrx_tools/qrxv2/proto/error/error_kind.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace qrxv2::compat {

// Any failure reported by the operating system.
class OSError : public std::runtime_error, public Error {
public:
    explicit OSError(const std::string& what, ErrorKind kind = ErrorKind::os)
        : std::runtime_error(what), Error(kind) {}
};

class FileError : public OSError {
public:
    explicit FileError(const std::string& what) : OSError(what, ErrorKind::file) {}
};

// A file that decides whom to trust (the host keys, the roster) that another user could have
// written: it is neither read nor written, and the message names it and says how to make it safe.
class UnsafeStoreError : public OSError {
public:
    explicit UnsafeStoreError(const std::string& what) : OSError(what, ErrorKind::unsafe_store) {}
};

// A socket that could not be made, could not reach its peer, or broke.
class SocketError : public OSError {
public:
    explicit SocketError(const std::string& what, ErrorKind kind = ErrorKind::connection)
        : OSError(what, kind) {}
};

// A receive (or connect) that waited longer than its time-out.
class TimeoutError : public SocketError {
public:
    explicit TimeoutError(const std::string& what) : SocketError(what, ErrorKind::timeout) {}
};

// A failure of the SSH client or server library (connection, authentication, host key, channel).
class SSHError : public std::runtime_error, public Error {
public:
    explicit SSHError(const std::string& what, ErrorKind kind = ErrorKind::ssh)
        : std::runtime_error(what), Error(kind) {}
};

// The SSH connection to the unit could not be made (refused, unreachable, timed out).
class SSHConnectError : public SSHError {
public:
    explicit SSHConnectError(const std::string& what) : SSHError(what, ErrorKind::connection) {}
};

// What a unit that no longer presents its recorded host key shows instead: enough to tell the
// owner which unit it is, to compare the keys, and to record the new key if the owner accepts it.
struct HostKeyChange {
    std::string host;
    uint16_t port = 0;
    // Fingerprints as OpenSSH writes them: "SHA256:" and the unpadded base64 of the SHA-256 of
    // the key blob. The recorded one is empty when the store holds no readable key for the unit.
    std::string recorded_fingerprint;
    std::string new_fingerprint;
    // The key now presented, as a known_hosts line writes it: its type, a blank, its base64 blob.
    std::string new_key;
    // The owner digest whose first main unit this is (an account without a mesh yet), when the
    // address's recorded key refused it; accepting the change starts the account's mesh with it.
    std::string main_unit_owner = {};
};

// A host key that differs from the one recorded for that host.
class HostKeyError : public SSHError {
public:
    explicit HostKeyError(const std::string& what) : SSHError(what, ErrorKind::host_key) {}
    HostKeyError(const std::string& message, HostKeyChange change)
        : SSHError(message, ErrorKind::host_key), change_(std::move(change)) {}
    const HostKeyChange& change() const { return change_; }

private:
    HostKeyChange change_;
};

// A unit whose host key nobody has accepted for the account, seen in the key exchange, before
// any password: who it is, so that the owner can be asked.
struct NewUnitKey {
    std::string host;
    uint16_t port = 0;
    bool main_unit = false;
    std::string key;  // "type base64"
    std::string fingerprint;
};

class NotAcceptedError : public SSHError {
public:
    NotAcceptedError(const std::string& what, NewUnitKey unit)
        : SSHError(what, ErrorKind::not_accepted), unit_(std::move(unit)) {}
    const NewUnitKey& unit() const { return unit_; }

private:
    NewUnitKey unit_;
};

// The unit refused the user name and password (as opposed to a connection that failed).
class LoginRefusedError : public SSHError {
public:
    explicit LoginRefusedError(const std::string& what)
        : SSHError(what, ErrorKind::login_refused) {}
};

// Text that is not valid JSON, or JSON of an unexpected shape, or text that is not valid UTF-8:
// a peer that broke the protocol.
class JsonError : public std::runtime_error, public Error {
public:
    explicit JsonError(const std::string& what)
        : std::runtime_error(what), Error(ErrorKind::protocol) {}
};

// A key or index that a lookup did not find.
class LookupError : public std::out_of_range, public Error {
public:
    explicit LookupError(const std::string& what)
        : std::out_of_range(what), Error(ErrorKind::protocol) {}
};

// A call made in the wrong state: both or neither input given, an output already open,
// an operation before login or after close.
class PreconditionError : public std::logic_error, public Error {
public:
    explicit PreconditionError(const std::string& what)
        : std::logic_error(what), Error(ErrorKind::precondition) {}
};

// Work stopped on request (the user interrupted the run).
class InterruptedError : public std::runtime_error, public Error {
public:
    explicit InterruptedError(const std::string& what)
        : std::runtime_error(what), Error(ErrorKind::interrupted) {}
};

}  // namespace qrxv2::compat
