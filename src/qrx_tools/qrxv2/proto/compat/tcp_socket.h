#pragma once
// Blocking TCP with time-outs, on the operating system's own sockets. Each wait (connect, every
// send and every receive) is bounded by the time-out; absent means wait as long as it takes.
// Qt's sockets are not used here because they need a Qt event dispatcher on the calling
// thread, and the callers run on plain worker threads.
#include <QString>
#include <cstdint>
#include <optional>
#include <utility>

namespace qrxv2::compat {

// The native socket handle (a SOCKET on Windows, a file descriptor elsewhere); the native layer
// (native_socket.h, which this header keeps out of its users) declares the same alias.
using NativeSocket = intptr_t;

class TcpSocket {
public:
    TcpSocket() = default;
    TcpSocket(TcpSocket&& other) noexcept;
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;
    ~TcpSocket() { close(); }

    // Connects to host (an address or a name) and port, trying each address the name gives.
    // Fails with TimeoutError when the time-out passes, SocketError otherwise.
    static TcpSocket connect(const QString& host, uint16_t port, std::optional<double> timeout);

    bool is_open() const { return fd_ != INVALID; }
    void set_timeout(std::optional<double> seconds) { timeout_ = seconds; }
    std::optional<double> timeout() const { return timeout_; }

    // Sends every byte, or fails (TimeoutError when the peer takes nothing for a time-out).
    void sendall(const char* data, qint64 size);
    // Waits for data and reads at most `size` bytes; 0 means the peer closed the stream.
    qint64 recv_into(char* buf, qint64 size);
    // Sends FIN: the peer reads the end of the stream, and can still send.
    void shutdown_write();
    // Safe to call twice.
    void close();

    NativeSocket native_handle() const { return fd_; }
    // Hands the open socket over to another owner (an SSH server session); this one is closed.
    NativeSocket release() { return std::exchange(fd_, INVALID); }

private:
    friend class TcpListener;
    static constexpr NativeSocket INVALID = -1;  // also what Windows' INVALID_SOCKET converts to
    explicit TcpSocket(NativeSocket fd) : fd_(fd) {}

    NativeSocket fd_ = INVALID;
    std::optional<double> timeout_;
};

// A listening TCP socket, for the units' side of the protocol (simulators and test peers).
class TcpListener {
public:
    TcpListener() = default;
    TcpListener(TcpListener&& other) noexcept;
    TcpListener& operator=(TcpListener&& other) noexcept;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    ~TcpListener() { close(); }

    // Binds an IPv4 address (port 0 picks a free port) and listens.
    static TcpListener listen(const QString& address, uint16_t port);

    bool is_open() const { return fd_ != TcpSocket::INVALID; }
    uint16_t port() const { return port_; }
    // The next connection, or absent when none arrived within the time-out.
    std::optional<TcpSocket> accept(std::optional<double> timeout);
    void close();

private:
    NativeSocket fd_ = TcpSocket::INVALID;
    uint16_t port_ = 0;
};

}  // namespace qrxv2::compat
