// Blocking TCP over the native sockets; what differs between platforms is in native_socket.
#include "qrx_tools/qrxv2/proto/compat/tcp_socket.h"

#include "qrx_tools/qrxv2/proto/compat/native_socket.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

namespace qrxv2::compat {

namespace {

using Clock = std::chrono::steady_clock;
using native::handle;
using native::last_error;

SocketError socket_error(const std::string& what, int err) {
    return SocketError(what + ": " + native::error_text(err));
}

// Milliseconds left until the deadline; -1 waits without bound.
int remaining_ms(const std::optional<Clock::time_point>& deadline) {
    if (!deadline)
        return -1;
    // The cast drops fractions, so less than a millisecond left counts as 0.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // A deadline already passed gives 0, not a negative number, which would be taken as a wait
    // without bound.
    return int(std::clamp<long long>(left, 0, 1 << 30));
}

std::optional<Clock::time_point> deadline_after(std::optional<double> seconds) {
    if (!seconds)
        return std::nullopt;
    // Rounds up, so that 0.0004 s becomes 1 ms and not 0; negative time-outs become 0. The cap of
    // 1e12 ms keeps the conversion to an integer in range.
    const double ms = std::max(0.0, std::ceil(*seconds * 1000.0));
    return Clock::now() + std::chrono::milliseconds(static_cast<long long>(std::min(ms, 1e12)));
}

// Waits until the socket can be read (or written); false when the deadline passed first.
bool wait_ready(NativeSocket fd, bool for_write, const std::optional<Clock::time_point>& deadline) {
    const auto readiness = for_write ? native::Readiness::Writable : native::Readiness::Readable;
    // A signal can end the wait early. The loop then waits again with the time left worked out
    // afresh, so interruptions do not extend the deadline.
    for (;;) {
        const int n = native::wait(fd, readiness, remaining_ms(deadline));
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        const int err = last_error();
        if (!native::interrupted(err))
            throw socket_error("cannot wait on socket", err);
    }
}

std::string endpoint(const QString& host, uint16_t port) {
    return host.toStdString() + ":" + std::to_string(port);
}

}  // namespace

// The source is left with INVALID, so its destructor closes nothing and the handle keeps a single
// owner.
TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, INVALID)), timeout_(other.timeout_) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
        // The socket held so far is closed first, or its handle would be lost when fd_ is
        // overwritten.
        close();
        fd_ = std::exchange(other.fd_, INVALID);
        timeout_ = other.timeout_;
    }
    return *this;
}

TcpSocket TcpSocket::connect(const QString& host, uint16_t port, std::optional<double> timeout) {
    native::start();
    // One deadline covers the whole call. Time spent on the name lookup and on earlier addresses
    // counts against it: with a 5 s time-out and a 2 s lookup, 3 s remain for connecting.
    const auto deadline = deadline_after(timeout);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const std::string name = host.toStdString();
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found); rc != 0) {
        throw SocketError("cannot resolve " + name + ": " + native::resolver_error_text(rc));
    }
    // Frees the address list on every way out, including the throws inside the loop.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);

    // Each failed attempt overwrites this, so the final error gives the reason for the last
    // address tried, or this text if the list was empty.
    std::string failure = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        // The socket is owned by s from the start, so each continue or throw below closes it
        // before the next address is tried.
        TcpSocket s(NativeSocket(::socket(a->ai_family, a->ai_socktype, a->ai_protocol)));
        if (!s.is_open()) {
            failure = native::error_text(last_error());
            continue;
        }
        // Must come before connect(), which would otherwise block for as long as the system likes,
        // whatever the deadline.
        native::set_nonblocking(s.fd_);
        native::set_no_delay(s.fd_);  // requests are small and answered one by one
        if (::connect(handle(s.fd_), a->ai_addr, native::AddressLength(a->ai_addrlen)) != 0) {
            const int err = last_error();
            // On a non-blocking socket this means that the connection is under way; other errors
            // move on to the next address.
            if (!native::would_block(err)) {
                failure = native::error_text(err);
                continue;
            }
            // No further address is tried after a time-out, because the deadline they share has
            // passed.
            if (!wait_ready(s.fd_, true, deadline)) {
                throw TimeoutError("connect to " + endpoint(host, port) + " timed out");
            }
            // A socket becomes writable when the attempt ends, whether it succeeded or failed.
            // SO_ERROR tells which: 0 means connected.
            int so_error = 0;
            native::AddressLength len = sizeof so_error;
            ::getsockopt(handle(s.fd_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error),
                         &len);
            if (so_error != 0) {
                failure = native::error_text(so_error);
                continue;
            }
        }
        // The same time-out then applies to later sends and receives, until set_timeout changes
        // it.
        s.timeout_ = timeout;
        return s;
    }
    throw SocketError("cannot connect to " + endpoint(host, port) + ": " + failure);
}

// Sends as much as the system takes at a time and waits only when its buffer is full. If it
// throws, part of the data may already have gone out, and the caller is not told how much.
void TcpSocket::sendall(const char* data, qint64 size) {
    if (!is_open())
        throw PreconditionError("the connection is closed");
    qint64 done = 0;
    while (done < size) {
        // The length must fit an int on Windows, so at most 1 MiB is offered per call; 2.5 MiB
        // takes at least three calls.
        const int chunk = int(std::min<qint64>(size - done, 1 << 20));
        const auto n = ::send(handle(fd_), data + done, chunk, native::send_flags());
        if (n >= 0) {
            done += n;
            continue;
        }
        const int err = last_error();
        if (native::interrupted(err))
            continue;
        if (!native::would_block(err))
            throw socket_error("send failed", err);
        // The deadline starts anew at each wait, so the time-out limits a stall and not the whole
        // transfer. A long send may last far longer while the peer keeps reading.
        if (!wait_ready(fd_, true, deadline_after(timeout_)))
            throw TimeoutError("send timed out");
    }
}

// Returns as soon as some data is there, often less than size; callers that need an exact count
// must loop.
qint64 TcpSocket::recv_into(char* buf, qint64 size) {
    if (!is_open())
        throw PreconditionError("the connection is closed");
    // Returning 0 here says nothing about the peer, though for a positive size 0 means the end of
    // the stream.
    if (size <= 0)
        return 0;
    // Set once for the call, unlike in sendall, since the first data to arrive ends it.
    const auto deadline = deadline_after(timeout_);
    for (;;) {
        // Reading comes before waiting, so data already queued is returned even with a time-out of
        // 0.
        const auto n = ::recv(handle(fd_), buf, int(std::min<qint64>(size, 1 << 30)), 0);
        if (n >= 0)
            return n;
        const int err = last_error();
        if (native::interrupted(err))
            continue;
        if (!native::would_block(err))
            throw socket_error("receive failed", err);
        if (!wait_ready(fd_, false, deadline))
            throw TimeoutError("receive timed out");
    }
}

void TcpSocket::shutdown_write() {
    if (!is_open())
        return;
    // fd_ stays open, so recv_into can still read the peer's remaining data.
    native::shutdown(fd_, native::Direction::Sending);
}

void TcpSocket::close() {
    if (!is_open())
        return;
    // fd_ is marked INVALID before the handle is closed, so a second call returns early and cannot
    // close a handle number the system has since reused.
    native::close(std::exchange(fd_, INVALID));
}

TcpListener::TcpListener(TcpListener&& other) noexcept
    : fd_(std::exchange(other.fd_, TcpSocket::INVALID)), port_(other.port_) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, TcpSocket::INVALID);
        port_ = other.port_;
    }
    return *this;
}

TcpListener TcpListener::listen(const QString& address, uint16_t port) {
    native::start();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    const std::string text = address.toStdString();
    if (::inet_pton(AF_INET, text.c_str(), &addr.sin_addr) != 1) {
        throw SocketError("not an IPv4 address: " + text);
    }
    // From here on l owns the socket, so a throw below closes it.
    TcpListener l;
    l.fd_ = NativeSocket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!l.is_open())
        throw socket_error("cannot make a socket", last_error());
    // Has to precede bind(), which is where the address is checked for being in use.
    native::allow_quick_rebind(l.fd_);
    if (::bind(handle(l.fd_), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        throw socket_error("cannot bind " + endpoint(address, port), last_error());
    }
    if (::listen(handle(l.fd_), 64) != 0)
        throw socket_error("cannot listen", last_error());
    // Reads the bound address back into addr, because with port 0 the system has chosen the port
    // only now.
    native::AddressLength len = sizeof addr;
    ::getsockname(handle(l.fd_), reinterpret_cast<sockaddr*>(&addr), &len);
    l.port_ = ntohs(addr.sin_port);
    // accept() must return at once when nothing is queued, so that wait_ready alone decides how
    // long to wait.
    native::set_nonblocking(l.fd_);
    return l;
}

// Tries accept() first and waits only if the queue is empty, so a time-out of 0 still takes a
// connection that is already there.
std::optional<TcpSocket> TcpListener::accept(std::optional<double> timeout) {
    if (!is_open())
        throw PreconditionError("the listener is closed");
    const auto deadline = deadline_after(timeout);
    for (;;) {
        const NativeSocket fd = NativeSocket(::accept(handle(fd_), nullptr, nullptr));
        const bool ok = fd != TcpSocket::INVALID;
        if (ok) {
            // Set on each accepted socket, because not every system passes the listener's
            // non-blocking mode on to it.
            native::set_nonblocking(fd);
            native::set_no_delay(fd);
            // The new socket has no time-out of its own: the one given here covers only the
            // accept, and its reads and writes wait without bound until set_timeout is called.
            return TcpSocket(fd);
        }
        const int err = last_error();
        if (native::interrupted(err))
            continue;
        if (!native::would_block(err))
            throw socket_error("accept failed", err);
        if (!wait_ready(fd_, false, deadline))
            return std::nullopt;
    }
}

void TcpListener::close() {
    if (!is_open())
        return;
    native::close(std::exchange(fd_, TcpSocket::INVALID));
}

}  // namespace qrxv2::compat
