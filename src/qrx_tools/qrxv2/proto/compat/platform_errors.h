#pragma once
// Errors of the platform layer (sockets, files, SSH, JSON). They are not protocol errors:
// they pass through the library unchanged, and callers can tell them apart by type.
#include <stdexcept>
#include <string>

namespace qrxv2::compat {

// Any failure reported by the operating system.
class OSError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FileError : public OSError {
public:
    using OSError::OSError;
};

class SocketError : public OSError {
public:
    using OSError::OSError;
};

// A receive (or connect) that waited longer than its time-out.
class TimeoutError : public SocketError {
public:
    using SocketError::SocketError;
};

// A failure of the SSH client or server library (connection, authentication, host key, channel).
class SSHError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A host key that differs from the one recorded for that host.
class HostKeyError : public SSHError {
public:
    using SSHError::SSHError;
};

// The unit refused the user name and password (as opposed to a connection that failed).
class LoginRefusedError : public SSHError {
public:
    using SSHError::SSHError;
};

// Text that is not valid JSON, or JSON of an unexpected shape, or text that is not valid UTF-8.
class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A key or index that a lookup did not find.
class LookupError : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

// A call made in the wrong state: both or neither input given, an output already open,
// an operation before login or after close.
class PreconditionError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

}  // namespace qrxv2::compat
