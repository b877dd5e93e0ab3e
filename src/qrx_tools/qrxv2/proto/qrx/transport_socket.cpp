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

void QRXTransportSocket::close() {
    socket_.close();
}

}  // namespace qrxv2
