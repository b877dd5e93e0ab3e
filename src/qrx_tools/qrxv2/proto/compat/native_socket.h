#pragma once
// The operating system's sockets: everything that differs between Winsock and POSIX sockets
// lives in this file pair, so that the socket classes above it are written once. Including this
// header brings in the platform's socket API (the BSD calls that both share: socket, bind,
// connect, send, recv, getaddrinfo, ...), with Windows' headers in the order they need. Only
// implementation files include it; public headers speak of NativeSocket alone.
#include <cstdint>
#include <optional>
#include <string>

#ifdef _WIN32
// winsock2.h before ws2tcpip.h and mstcpip.h, and all of them before windows.h; the build
// defines WIN32_LEAN_AND_MEAN (so windows.h does not pull in the old winsock.h) and NOMINMAX.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace qrxv2::compat {

// The native socket handle (a SOCKET on Windows, a file descriptor elsewhere), as the public
// socket classes hand it out.
using NativeSocket = std::intptr_t;

namespace native {

#ifdef _WIN32
using Handle = SOCKET;
using AddressLength = int;
#else
using Handle = int;
using AddressLength = socklen_t;
#endif

// What a closed or failed handle converts to (Windows' INVALID_SOCKET converts to it too).
inline constexpr NativeSocket INVALID = -1;
// The event a poll loop (libssh's, for one) watches for to read.
inline constexpr short READABLE = POLLIN;

inline Handle handle(NativeSocket socket) {
    return static_cast<Handle>(socket);
}

// Makes the socket API usable in this process (Winsock's start-up, once; nothing elsewhere).
// Every socket maker calls it first. Fails with SocketError.
void start();

// The error code of the calling thread's last failed socket call, and its text.
int last_error();
std::string error_text(int error);
// The text of a getaddrinfo() failure code.
std::string resolver_error_text(int code);

// The error says "try again once the socket is ready" (including a connect under way).
bool would_block(int error);
// A signal interrupted the call: repeat it.
bool interrupted(int error);
// A datagram longer than the buffer: Windows fails the receive after filling the buffer.
bool datagram_truncated(int error);

// Waits at most timeout_ms (negative: without bound) until the socket can be read, or written.
// Returns what poll does: > 0 ready (or failed: the next call tells), 0 timed out, < 0 failed
// (last_error() tells why).
enum class Readiness { Readable, Writable };
int wait(NativeSocket socket, Readiness readiness, int timeout_ms);

// Every call returns at once; waits go through wait(). False when the system refused.
bool set_nonblocking(NativeSocket socket);
// Child processes do not inherit the socket. False when the system refused.
bool set_not_inherited(NativeSocket socket);
// Small writes leave at once instead of waiting for the previous one's acknowledgement
// (Nagle's rule). False when the system refused.
bool set_no_delay(NativeSocket socket);
// A listening socket may take its port back at once after a restart (POSIX's SO_REUSEADDR;
// Windows allows this anyway, and its SO_REUSEADDR would let another program share the port).
void allow_quick_rebind(NativeSocket socket);
// An ICMP "port unreachable" for an earlier datagram must not fail later receives on a UDP
// socket (Windows reports it as a connection reset; elsewhere it does not happen unconnected).
void ignore_unreachable_ports(NativeSocket socket);

// Prompt TCP acknowledgements. The management protocol sends one chunk and waits for its
// answer, so the unit's side never has more data to piggyback an acknowledgement on; when a
// unit's SSH server writes two small packets in a row (a window adjustment, then the answer),
// Nagle's rule holds the second until ours acknowledges the first, which a delayed
// acknowledgement does only after tens of milliseconds. Acknowledging at once removes these
// stalls. Linux forgets the request once the exchange looks interactive again, so callers repeat
// it before each read; Windows keeps it; elsewhere it does nothing. Best effort: a refusal costs
// only speed, so it is not reported.
void acknowledge_promptly(NativeSocket socket);
// Whether the system currently holds that request for this socket (Linux only; false elsewhere).
bool acknowledges_promptly(NativeSocket socket);

// Flags for every send: a peer that closed gives an error, never a signal.
int send_flags();

enum class Direction { Sending, Both };
// Ends sending (the peer reads the end of the stream), or both directions; the socket stays open
// until close(). Shutting both directions wakes every thread blocked on the socket at once on
// POSIX systems; on Windows only once the peer closes in turn, so loops that rely on it there
// keep a bound of their own (the simulated unit's do).
void shutdown(NativeSocket socket, Direction direction);
// "address:port" of the other end, or absent when the system cannot say.
std::optional<std::string> peer_address(NativeSocket socket);
void close(NativeSocket socket);

}  // namespace native

}  // namespace qrxv2::compat
