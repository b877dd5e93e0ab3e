/*
 * Sends and receives single IPv4 datagrams on a non-blocking socket, with waits bounded by a
 * deadline. The constructor creates and configures the socket, and open_ tells whether handle_ may
 * be used; operations on a closed socket throw PreconditionError. Sending and receiving share one
 * pattern: try the system call, retry if interrupted, and call wait_until only when it would
 * block. Both take their deadline from timeout_ms_, once per call, so retries do not lengthen it.
 * Address text is converted by parse_ipv4 and ipv4_text.
 */
#include "qrx_tools/qrxv2/proto/compat/udp_socket.h"

#include "qrx_tools/qrxv2/proto/compat/native_socket.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

namespace qrxv2::compat {

namespace {

using native::last_error;

native::Handle native_handle(std::intptr_t h) {
    return native::handle(NativeSocket(h));
}

SocketError socket_error(const std::string& what, int err) {
    return SocketError(what + ": " + native::error_text(err));
}

// With resolve false only dotted text is accepted; with it true, a name is looked up as well. The
// result is in network byte order, ready for the socket calls.
sockaddr_in parse_ipv4(const QString& host, quint16 port, bool resolve) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    const QByteArray text = host.toUtf8();
    // Dotted addresses return here without a resolver call, which could be slow.
    if (::inet_pton(AF_INET, text.constData(), &addr.sin_addr) == 1)
        return addr;
    if (!resolve)
        throw SocketError("not an IPv4 address: " + text.toStdString());
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(text.constData(), nullptr, &hints, &found) != 0 || found == nullptr) {
        throw SocketError("cannot resolve host " + text.toStdString());
    }
    // Only the first address found is used, and it is copied out before the list is freed. The
    // port set above is kept, as the lookup was given none.
    addr.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return addr;
}

QString ipv4_text(const in_addr& a) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &a, text, sizeof text) == nullptr)
        return QString();
    return QString::fromLatin1(text);
}

// Waits until the socket is ready or the deadline has passed (false then).
bool wait_until(std::intptr_t s, native::Readiness readiness,
                std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    for (;;) {
        // Worked out again on each pass, so an interrupted wait resumes with only the time left.
        const auto left = deadline - steady_clock::now();
        if (left <= steady_clock::duration::zero())
            return false;
        // Round up so that a wait shorter than a millisecond does not spin.
        const auto ms =
            duration_cast<milliseconds>(left + milliseconds(1) - nanoseconds(1)).count();
        // With 1.5 ms left, ms is 2. Waking slightly late is harmless, as the loop checks the
        // clock again.
        const int r =
            native::wait(NativeSocket(s), readiness, int(std::min<long long>(ms, INT_MAX)));
        if (r > 0)
            return true;
        // An interruption or an expired wait falls through to the next pass, where the time left
        // decides.
        if (r < 0 && !native::interrupted(last_error()))
            throw socket_error("poll", last_error());
    }
}

}  // namespace

UdpSocket::UdpSocket() {
    native::start();
    const NativeSocket s = NativeSocket(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (s == native::INVALID)
        throw socket_error("cannot make a UDP socket", last_error());
    // Recorded before the options are set, so that close() can release the socket if one fails;
    // the destructor does not run when the constructor throws.
    handle_ = s;
    open_ = true;
    // Non-blocking, so that every wait goes through poll with its own deadline; not inherited
    // by child processes.
    const bool ok = native::set_nonblocking(s) && native::set_not_inherited(s);
    if (!ok) {
        // Saved before close(), which may overwrite the last error.
        const int err = last_error();
        close();
        throw socket_error("cannot configure a UDP socket", err);
    }
    native::ignore_unreachable_ports(s);
}

UdpSocket::~UdpSocket() {
    close();
}

void UdpSocket::close() {
    if (!open_)
        return;
    // Cleared first, so that a second close() or the destructor does not close the handle again.
    open_ = false;
    native::close(NativeSocket(handle_));
}

bool UdpSocket::is_open() const {
    return open_;
}

void UdpSocket::require_open() const {
    if (!open_)
        throw PreconditionError("the UDP socket is closed");
}

void UdpSocket::set_broadcast(bool on) {
    require_open();
    const int value = on ? 1 : 0;
    if (::setsockopt(native_handle(handle_), SOL_SOCKET, SO_BROADCAST,
                     reinterpret_cast<const char*>(&value), sizeof value) != 0) {
        throw socket_error("cannot set SO_BROADCAST", last_error());
    }
}

void UdpSocket::set_reuse_address(bool on) {
    require_open();
    const int value = on ? 1 : 0;
    if (::setsockopt(native_handle(handle_), SOL_SOCKET, SO_REUSEADDR,
                     reinterpret_cast<const char*>(&value), sizeof value) != 0) {
        throw socket_error("cannot set SO_REUSEADDR", last_error());
    }
}

void UdpSocket::set_receive_timeout(double seconds) {
    // Written as a negated comparison because NaN fails every comparison and is thus refused too;
    // isfinite refuses infinity.
    if (!(seconds >= 0) || !std::isfinite(seconds)) {
        throw std::invalid_argument("a receive time-out must be a number of seconds, 0 or more");
    }
    // Rounds up, so 0.0015 s becomes 2 ms and a tiny positive value does not turn into 0. The cap
    // keeps the value within int.
    timeout_ms_ = int(std::min(std::ceil(seconds * 1000.0), double(INT_MAX)));
}

// Names are not resolved here: the host must be a dotted address. Call set_reuse_address before
// this if the port is to be shared, since the option is consulted when binding.
void UdpSocket::bind(const QString& host, quint16 port) {
    require_open();
    const sockaddr_in addr = parse_ipv4(host, port, false);
    if (::bind(native_handle(handle_), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) !=
        0) {
        throw socket_error("cannot bind to " + host.toStdString() + ":" + std::to_string(port),
                           last_error());
    }
}

// A failed query also gives 0, the same answer as for an unbound socket.
quint16 UdpSocket::local_port() const {
    require_open();
    sockaddr_in addr{};
    native::AddressLength len = sizeof addr;
    if (::getsockname(native_handle(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

// The receive time-out bounds sending too. A name is resolved on every call, before the deadline
// is set, so the lookup does not use up the sending time.
void UdpSocket::send_to(const char* data, qint64 size, const QString& host, quint16 port) {
    require_open();
    const sockaddr_in addr = parse_ipv4(host, port, true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    for (;;) {
        const auto sent = ::sendto(native_handle(handle_), data, static_cast<int>(size), 0,
                                   reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        if (sent >= 0) {
            // A datagram goes out as one unit and the rest cannot follow in a second call, so a
            // short count is an error.
            if (qint64(sent) != size)
                throw SocketError("a datagram was sent incompletely");
            return;
        }
        const int err = last_error();
        if (native::interrupted(err))
            continue;
        if (!native::would_block(err)) {
            throw socket_error("cannot send to " + host.toStdString() + ":" + std::to_string(port),
                               err);
        }
        if (!wait_until(handle_, native::Readiness::Writable, deadline))
            throw TimeoutError("timed out");
    }
}

// The socket is read before any wait, so with a time-out of 0 a queued datagram is still returned,
// while an empty queue gives TimeoutError at once.
ReceivedDatagram UdpSocket::receive_from(char* buf, qint64 capacity) {
    require_open();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    for (;;) {
        sockaddr_in from{};
        // Reset on every pass, because recvfrom overwrites it with the length of the sender's
        // address.
        native::AddressLength len = sizeof from;
        auto n = ::recvfrom(native_handle(handle_), buf, static_cast<int>(capacity), 0,
                            reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            const int err = last_error();
            // Windows reports a datagram longer than the buffer as an error, having filled it.
            if (native::datagram_truncated(err))
                n = static_cast<decltype(n)>(capacity);
            // Still negative only for real errors; a cut datagram now has n equal to capacity and
            // is returned below like any other.
            if (n < 0) {
                if (native::interrupted(err))
                    continue;
                if (!native::would_block(err))
                    throw socket_error("cannot receive", err);
                if (!wait_until(handle_, native::Readiness::Readable, deadline))
                    throw TimeoutError("timed out");
                // Being readable is only a hint, so the read is tried again and may find nothing,
                // in which case the wait resumes under the same deadline.
                continue;
            }
        }
        return ReceivedDatagram{qint64(n), ipv4_text(from.sin_addr), ntohs(from.sin_port)};
    }
}

}  // namespace qrxv2::compat
