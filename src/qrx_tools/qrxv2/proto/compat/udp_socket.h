#pragma once
// An IPv4 datagram socket with a per-receive time-out: the one place where the discovery protocol
// meets the operating system's sockets (BSD sockets on POSIX, Winsock on Windows).
#include <QString>
#include <cstdint>
#include <optional>

namespace qrxv2::compat {

// Where a datagram came from and how many bytes of it were kept.
struct ReceivedDatagram {
    qint64 size = 0;
    QString host;  // dotted IPv4 text
    quint16 port = 0;
};

class UdpSocket {
public:
    // Makes the socket; it is not bound until bind() or its first send. Fails with SocketError.
    UdpSocket();
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Safe to call twice.
    void close();
    bool is_open() const;

    void set_broadcast(bool on);
    // Seconds, 0 or more; every later receive waits at most this long (0: it takes only a
    // datagram that is already queued).
    void set_receive_timeout(double seconds);
    // Lets several sockets share one port (SO_REUSEADDR), e.g. responders on a mesh's port.
    void set_reuse_address(bool on);
    // host is a dotted IPv4 address ("0.0.0.0" for every interface); port 0 picks a free one.
    void bind(const QString& host, quint16 port);
    // 0 until the socket is bound (explicitly or by its first send).
    quint16 local_port() const;

    // One datagram to host (dotted IPv4 or a name that resolves to one) and port.
    void send_to(const char* data, qint64 size, const QString& host, quint16 port);
    // Waits at most the receive time-out for one datagram (TimeoutError when none comes) and
    // copies at most `capacity` bytes of it into buf: a longer datagram is cut, never written
    // past the buffer.
    ReceivedDatagram receive_from(char* buf, qint64 capacity);

private:
    void require_open() const;

    std::intptr_t handle_;  // the native socket (int on POSIX, SOCKET on Windows)
    bool open_ = false;
    int timeout_ms_ = 10000;
};

}  // namespace qrxv2::compat
