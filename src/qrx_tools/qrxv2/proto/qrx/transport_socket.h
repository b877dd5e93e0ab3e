#pragma once
// The management stream as a plain TCP connection to the unit's management port.
#include "qrx_tools/qrxv2/proto/compat/tcp_socket.h"
#include "qrx_tools/qrxv2/proto/qrx/transport.h"

namespace qrxv2 {

class QRXTransportSocket final : public QRXTransport {
public:
    // Connects within the time-out, which then bounds every send and receive as well.
    // User and password are accepted and ignored.
    explicit QRXTransportSocket(const QRXEndpoint& endpoint);
    ~QRXTransportSocket() override { close(); }

    using QRXTransport::sendall;
    void sendall(const char* data, qint64 size) override;
    // A receive that waits longer than the time-out fails with compat::TimeoutError.
    qint64 recv_into(char* buf, qint64 size) override;
    qint64 recv_into_until(char* buf, qint64 size,
                           std::chrono::steady_clock::time_point deadline) override;
    void close() override;

private:
    compat::TcpSocket socket_;
};

}  // namespace qrxv2
