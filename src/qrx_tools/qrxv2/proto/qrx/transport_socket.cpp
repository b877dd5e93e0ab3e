/*
 * Carries the management stream over one TCP socket, which the constructor connects and close()
 * ends; sends and receives first check that it is still open. A receive with a deadline waits for
 * the shorter of the socket's own time-out and the time left.
 */
#include "qrx_tools/qrxv2/proto/qrx/transport_socket.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

namespace qrxv2 {

QRXTransportSocket::QRXTransportSocket(const QRXEndpoint& endpoint)
    : socket_(compat::TcpSocket::connect(endpoint.host, endpoint.port, endpoint.timeout)) {}

void QRXTransportSocket::sendall(const char* data, qint64 size) {
    if (!socket_.is_open())
        throw compat::PreconditionError("the TCP transport is closed");
    socket_.sendall(data, size);
}

qint64 QRXTransportSocket::recv_into(char* buf, qint64 size) {
    if (!socket_.is_open())
        throw compat::PreconditionError("the TCP transport is closed");
    return socket_.recv_into(buf, size);
}

qint64 QRXTransportSocket::recv_into_until(char* buf, qint64 size,
                                           std::chrono::steady_clock::time_point deadline) {
    if (!socket_.is_open())
        throw compat::PreconditionError("the TCP transport is closed");
    const double remaining =
        std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (remaining <= 0)
        return -1;
    const std::optional<double> own = socket_.timeout();
    // With a time-out of 10 s and 25 s left, the plain receive applies and its TimeoutError
    // reaches the caller; with 3 s left, the wait is 3 s and running out gives -1.
    if (own && *own <= remaining)
        return socket_.recv_into(buf, size);
    // The deadline comes first: this one wait is bounded by it, and its time-out is no failure
    // of the connection but the deadline's, which the caller reports.
    struct RestoreTimeout {
        compat::TcpSocket& socket;
        std::optional<double> timeout;
        // Runs on a return and on any exception, so later sends and receives do not inherit the
        // shortened bound.
        ~RestoreTimeout() { socket.set_timeout(timeout); }
    } restore{socket_, own};
    socket_.set_timeout(remaining);
    try {
        return socket_.recv_into(buf, size);
    } catch (const compat::TimeoutError&) {
        return -1;
    }
}

void QRXTransportSocket::close() {
    socket_.close();
}

}  // namespace qrxv2
