#include "qrx_tools/qrxv2/proto/compat/udp_socket.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef _WIN32
// Winsock's headers depend on their order; windows.h must not define min and max.
// clang-format off
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace qrxv2::compat {

namespace {

// The few calls that differ between Winsock and BSD sockets.
#ifdef _WIN32
using native_t = SOCKET;
using socklen_type = int;
constexpr native_t INVALID_NATIVE = INVALID_SOCKET;
int last_error() {
    return WSAGetLastError();
}
bool would_block(int err) {
    return err == WSAEWOULDBLOCK;
}
bool interrupted(int err) {
    return err == WSAEINTR;
}
int close_native(native_t s) {
    return ::closesocket(s);
}
int poll_one(native_t s, short events, int ms) {
    WSAPOLLFD p{s, events, 0};
    return ::WSAPoll(&p, 1, ms);
}
void init_sockets() {
    // Winsock must be started once per process before the first socket is made.
    static const bool started = [] {
        WSADATA data;
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0)
            throw SocketError("cannot start Winsock");
        return true;
    }();
    (void)started;
}
#else
using native_t = int;
using socklen_type = socklen_t;
constexpr native_t INVALID_NATIVE = -1;
int last_error() {
    return errno;
}
bool would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}
bool interrupted(int err) {
    return err == EINTR;
}
int close_native(native_t s) {
    return ::close(s);
}
int poll_one(native_t s, short events, int ms) {
    pollfd p{s, events, 0};
    return ::poll(&p, 1, ms);
}
void init_sockets() {}
#endif

native_t native(std::intptr_t h) {
    return static_cast<native_t>(h);
}

SocketError socket_error(const std::string& what, int err) {
    return SocketError(what + ": " + std::system_category().message(err));
}

sockaddr_in parse_ipv4(const QString& host, quint16 port, bool resolve) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    const QByteArray text = host.toUtf8();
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

// Waits until the socket is ready for `events` or the deadline has passed (false then).
bool wait_until(native_t s, short events, std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    for (;;) {
        const auto left = deadline - steady_clock::now();
        if (left <= steady_clock::duration::zero())
            return false;
        // Round up so that a wait shorter than a millisecond does not spin.
        const auto ms =
            duration_cast<milliseconds>(left + milliseconds(1) - nanoseconds(1)).count();
        const int r = poll_one(s, events, int(std::min<long long>(ms, INT_MAX)));
        if (r > 0)
            return true;
        if (r < 0 && !interrupted(last_error()))
            throw socket_error("poll", last_error());
    }
}

}  // namespace

UdpSocket::UdpSocket() {
    init_sockets();
    const native_t s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_NATIVE)
        throw socket_error("cannot make a UDP socket", last_error());
    handle_ = static_cast<std::intptr_t>(s);
    open_ = true;
    // Non-blocking, so that every wait goes through poll with its own deadline.
#ifdef _WIN32
    u_long on = 1;
    bool ok = ::ioctlsocket(s, FIONBIO, &on) == 0;
    // An ICMP "port unreachable" for an earlier send must not fail later receives.
    BOOL report = FALSE;
    DWORD unused = 0;
    ::WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &unused, nullptr, nullptr);
#else
    bool ok = ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK) == 0 &&
              ::fcntl(s, F_SETFD, FD_CLOEXEC) == 0;  // not inherited by child processes
#endif
    if (!ok) {
        const int err = last_error();
        close();
        throw socket_error("cannot configure a UDP socket", err);
    }
}

UdpSocket::~UdpSocket() {
    close();
}

void UdpSocket::close() {
    if (!open_)
        return;
    open_ = false;
    close_native(native(handle_));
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
    if (::setsockopt(native(handle_), SOL_SOCKET, SO_BROADCAST,
                     reinterpret_cast<const char*>(&value), sizeof value) != 0) {
        throw socket_error("cannot set SO_BROADCAST", last_error());
    }
}

void UdpSocket::set_reuse_address(bool on) {
    require_open();
    const int value = on ? 1 : 0;
    if (::setsockopt(native(handle_), SOL_SOCKET, SO_REUSEADDR,
                     reinterpret_cast<const char*>(&value), sizeof value) != 0) {
        throw socket_error("cannot set SO_REUSEADDR", last_error());
    }
}

void UdpSocket::set_receive_timeout(double seconds) {
    if (!(seconds > 0) || !std::isfinite(seconds)) {
        throw std::invalid_argument("a receive time-out must be a positive number of seconds");
    }
    timeout_ms_ = int(std::min(std::ceil(seconds * 1000.0), double(INT_MAX)));
}

void UdpSocket::bind(const QString& host, quint16 port) {
    require_open();
    const sockaddr_in addr = parse_ipv4(host, port, false);
    if (::bind(native(handle_), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        throw socket_error("cannot bind to " + host.toStdString() + ":" + std::to_string(port),
                           last_error());
    }
}

quint16 UdpSocket::local_port() const {
    require_open();
    sockaddr_in addr{};
    socklen_type len = sizeof addr;
    if (::getsockname(native(handle_), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

void UdpSocket::send_to(const char* data, qint64 size, const QString& host, quint16 port) {
    require_open();
    const sockaddr_in addr = parse_ipv4(host, port, true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    for (;;) {
        const auto sent = ::sendto(native(handle_), data, static_cast<int>(size), 0,
                                   reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        if (sent >= 0) {
            if (qint64(sent) != size)
                throw SocketError("a datagram was sent incompletely");
            return;
        }
        const int err = last_error();
        if (interrupted(err))
            continue;
        if (!would_block(err)) {
            throw socket_error("cannot send to " + host.toStdString() + ":" + std::to_string(port),
                               err);
        }
        if (!wait_until(native(handle_), POLLOUT, deadline))
            throw TimeoutError("timed out");
    }
}

ReceivedDatagram UdpSocket::receive_from(char* buf, qint64 capacity) {
    require_open();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    for (;;) {
        sockaddr_in from{};
        socklen_type len = sizeof from;
        auto n = ::recvfrom(native(handle_), buf, static_cast<int>(capacity), 0,
                            reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            const int err = last_error();
#ifdef _WIN32
            // Winsock reports a datagram longer than the buffer as an error, having filled it.
            if (err == WSAEMSGSIZE)
                n = static_cast<decltype(n)>(capacity);
#endif
            if (n < 0) {
                if (interrupted(err))
                    continue;
                if (!would_block(err))
                    throw socket_error("cannot receive", err);
                if (!wait_until(native(handle_), POLLIN, deadline))
                    throw TimeoutError("timed out");
                continue;
            }
        }
        return ReceivedDatagram{qint64(n), ipv4_text(from.sin_addr), ntohs(from.sin_port)};
    }
}

}  // namespace qrxv2::compat
