// The one place where the management client touches the operating system's socket API.
#include "qrx_tools/qrxv2/proto/compat/tcp_socket.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace qrxv2::compat {

namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
using SockLen = int;
SOCKET sock(NativeSocket fd) {
    return SOCKET(fd);
}
int last_error() {
    return WSAGetLastError();
}
bool would_block(int err) {
    return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS;
}
bool interrupted(int err) {
    return err == WSAEINTR;
}
std::string error_text(int err) {
    char buf[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(err),
                   0, buf, sizeof buf, nullptr);
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s + " (" + std::to_string(err) + ")";
}
void close_native(NativeSocket fd) {
    ::closesocket(SOCKET(fd));
}
void set_nonblocking(NativeSocket fd) {
    u_long on = 1;
    ::ioctlsocket(SOCKET(fd), FIONBIO, &on);
}
constexpr int SEND_FLAGS = 0;
void ensure_started() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
            throw SocketError("cannot start Winsock");
    });
}
#else
using SockLen = socklen_t;
int sock(NativeSocket fd) {
    return int(fd);
}
int last_error() {
    return errno;
}
bool would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS;
}
bool interrupted(int err) {
    return err == EINTR;
}
std::string error_text(int err) {
    return std::strerror(err);
}
void close_native(NativeSocket fd) {
    ::close(int(fd));
}
void set_nonblocking(NativeSocket fd) {
    const int flags = ::fcntl(int(fd), F_GETFL, 0);
    ::fcntl(int(fd), F_SETFL, flags | O_NONBLOCK);
}
#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;  // a closed peer gives EPIPE, not a signal
#else
constexpr int SEND_FLAGS = 0;
#endif
void ensure_started() {}
#endif

SocketError socket_error(const std::string& what, int err) {
    return SocketError(what + ": " + error_text(err));
}

// Milliseconds left until the deadline; -1 waits without bound.
int remaining_ms(const std::optional<Clock::time_point>& deadline) {
    if (!deadline)
        return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 1 << 30));
}

std::optional<Clock::time_point> deadline_after(std::optional<double> seconds) {
    if (!seconds)
        return std::nullopt;
    const double ms = std::max(0.0, std::ceil(*seconds * 1000.0));
    return Clock::now() + std::chrono::milliseconds(static_cast<long long>(std::min(ms, 1e12)));
}

// Waits until the socket can be read (or written); false when the deadline passed first.
bool wait_ready(NativeSocket fd, bool for_write, const std::optional<Clock::time_point>& deadline) {
    for (;;) {
        const int ms = remaining_ms(deadline);
#ifdef _WIN32
        // select() rather than WSAPoll(), which does not report a failed connect on every version.
        fd_set rd, wr, ex;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        FD_ZERO(&ex);
        FD_SET(SOCKET(fd), for_write ? &wr : &rd);
        FD_SET(SOCKET(fd), &ex);
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        const int n = ::select(0, &rd, &wr, &ex, ms < 0 ? nullptr : &tv);
#else
        pollfd p{int(fd), short(for_write ? POLLOUT : POLLIN), 0};
        const int n = ::poll(&p, 1, ms);
#endif
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        const int err = last_error();
        if (!interrupted(err))
            throw socket_error("cannot wait on socket", err);
    }
}

std::string endpoint(const QString& host, uint16_t port) {
    return host.toStdString() + ":" + std::to_string(port);
}

}  // namespace

TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, INVALID)), timeout_(other.timeout_) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, INVALID);
        timeout_ = other.timeout_;
    }
    return *this;
}

TcpSocket TcpSocket::connect(const QString& host, uint16_t port, std::optional<double> timeout) {
    ensure_started();
    const auto deadline = deadline_after(timeout);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const std::string name = host.toStdString();
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found); rc != 0) {
        throw SocketError("cannot resolve " + name + ": " + ::gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);

    std::string failure = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        TcpSocket s(NativeSocket(::socket(a->ai_family, a->ai_socktype, a->ai_protocol)));
        if (!s.is_open()) {
            failure = error_text(last_error());
            continue;
        }
        set_nonblocking(s.fd_);
        const int one = 1;  // requests are small and answered one by one
        ::setsockopt(sock(s.fd_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                     sizeof one);
        if (::connect(sock(s.fd_), a->ai_addr, SockLen(a->ai_addrlen)) != 0) {
            const int err = last_error();
            if (!would_block(err)) {
                failure = error_text(err);
                continue;
            }
            if (!wait_ready(s.fd_, true, deadline)) {
                throw TimeoutError("connect to " + endpoint(host, port) + " timed out");
            }
            int so_error = 0;
            SockLen len = sizeof so_error;
            ::getsockopt(sock(s.fd_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error),
                         &len);
            if (so_error != 0) {
                failure = error_text(so_error);
                continue;
            }
        }
        s.timeout_ = timeout;
        return s;
    }
    throw SocketError("cannot connect to " + endpoint(host, port) + ": " + failure);
}

void TcpSocket::sendall(const char* data, qint64 size) {
    if (!is_open())
        throw PreconditionError("the connection is closed");
    qint64 done = 0;
    while (done < size) {
        const int chunk = int(std::min<qint64>(size - done, 1 << 20));
        const auto n = ::send(sock(fd_), data + done, chunk, SEND_FLAGS);
        if (n >= 0) {
            done += n;
            continue;
        }
        const int err = last_error();
        if (interrupted(err))
            continue;
        if (!would_block(err))
            throw socket_error("send failed", err);
        if (!wait_ready(fd_, true, deadline_after(timeout_)))
            throw TimeoutError("send timed out");
    }
}

qint64 TcpSocket::recv_into(char* buf, qint64 size) {
    if (!is_open())
        throw PreconditionError("the connection is closed");
    if (size <= 0)
        return 0;
    const auto deadline = deadline_after(timeout_);
    for (;;) {
        const auto n = ::recv(sock(fd_), buf, int(std::min<qint64>(size, 1 << 30)), 0);
        if (n >= 0)
            return n;
        const int err = last_error();
        if (interrupted(err))
            continue;
        if (!would_block(err))
            throw socket_error("receive failed", err);
        if (!wait_ready(fd_, false, deadline))
            throw TimeoutError("receive timed out");
    }
}

void TcpSocket::shutdown_write() {
    if (!is_open())
        return;
#ifdef _WIN32
    ::shutdown(SOCKET(fd_), SD_SEND);
#else
    ::shutdown(int(fd_), SHUT_WR);
#endif
}

void TcpSocket::close() {
    if (!is_open())
        return;
    close_native(std::exchange(fd_, INVALID));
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
    ensure_started();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    const std::string text = address.toStdString();
    if (::inet_pton(AF_INET, text.c_str(), &addr.sin_addr) != 1) {
        throw SocketError("not an IPv4 address: " + text);
    }
    TcpListener l;
    l.fd_ = NativeSocket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!l.is_open())
        throw socket_error("cannot make a socket", last_error());
#ifndef _WIN32
    const int one = 1;  // a restarted listener may take its port back at once
    ::setsockopt(sock(l.fd_), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    if (::bind(sock(l.fd_), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        throw socket_error("cannot bind " + endpoint(address, port), last_error());
    }
    if (::listen(sock(l.fd_), 64) != 0)
        throw socket_error("cannot listen", last_error());
    SockLen len = sizeof addr;
    ::getsockname(sock(l.fd_), reinterpret_cast<sockaddr*>(&addr), &len);
    l.port_ = ntohs(addr.sin_port);
    set_nonblocking(l.fd_);
    return l;
}

std::optional<TcpSocket> TcpListener::accept(std::optional<double> timeout) {
    if (!is_open())
        throw PreconditionError("the listener is closed");
    const auto deadline = deadline_after(timeout);
    for (;;) {
        const NativeSocket fd = NativeSocket(::accept(sock(fd_), nullptr, nullptr));
        const bool ok = fd != TcpSocket::INVALID;
        if (ok) {
            set_nonblocking(fd);
            const int one = 1;
            ::setsockopt(sock(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                         sizeof one);
            return TcpSocket(fd);
        }
        const int err = last_error();
        if (interrupted(err))
            continue;
        if (!would_block(err))
            throw socket_error("accept failed", err);
        if (!wait_ready(fd_, false, deadline))
            return std::nullopt;
    }
}

void TcpListener::close() {
    if (!is_open())
        return;
    close_native(std::exchange(fd_, TcpSocket::INVALID));
}

}  // namespace qrxv2::compat
