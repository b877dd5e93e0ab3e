#pragma once
// The byte stream under a management session: an SSH channel or a plain TCP connection.
#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>

namespace qrxv2 {

// Whose roster an SSH session checks the unit's host key against (Roster::verify), and as which
// role; an empty owner: the key the known-hosts store records for the address, alone.
struct RosterCheck {
    QString owner;
    bool main_unit = false;
};

// What both transports are made from.
struct QRXEndpoint {
    QString host;
    uint16_t port = 0;
    std::optional<double> timeout;  // seconds; absent means no bound
    std::optional<QString> user;
    std::optional<QString> password;
    // SSH only.
    RosterCheck roster_check = {};
};

class QRXTransport {
public:
    QRXTransport() = default;
    QRXTransport(const QRXTransport&) = delete;
    QRXTransport& operator=(const QRXTransport&) = delete;
    virtual ~QRXTransport() = default;

    // Writes every byte, or fails.
    virtual void sendall(const char* data, qint64 size) = 0;
    void sendall(const QByteArray& bytes) { sendall(bytes.constData(), bytes.size()); }
    // Waits for data and stores at least 1 and at most `size` bytes at buf; returns the count,
    // 0 when the peer has closed the stream.
    virtual qint64 recv_into(char* buf, qint64 size) = 0;
    // The same as bytes: empty when the peer has closed the stream.
    QByteArray recv(qint64 size);
    // recv_into that also gives up at `deadline`: -1 when the deadline came before any byte
    // (the transport's own bound still fails as in recv_into). Transports that never block
    // (scripted test peers) keep this default, which only looks at the clock first.
    virtual qint64 recv_into_until(char* buf, qint64 size,
                                   std::chrono::steady_clock::time_point deadline);
    // Releases the stream and everything opened for it; safe to call twice.
    virtual void close() = 0;
    // While on, the unit may take long over an answer (an upload's transfer, while it writes its
    // flash); otherwise every wait is bounded by the session's time-out. Transports whose waits
    // are always the session's time-out ignore it.
    virtual void allow_slow_answers(bool /*on*/) {}
};

}  // namespace qrxv2
