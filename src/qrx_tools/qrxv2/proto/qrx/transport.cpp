/*
 * Builds two receives on the virtual recv_into: one returning bytes cut to the count that arrived,
 * one checking the clock before it starts to wait.
 */
#include "qrx_tools/qrxv2/proto/qrx/transport.h"

namespace qrxv2 {

QByteArray QRXTransport::recv(qint64 size) {
    QByteArray bytes(int(size), Qt::Uninitialized);
    bytes.truncate(int(recv_into(bytes.data(), size)));
    return bytes;
}

qint64 QRXTransport::recv_into_until(char* buf, qint64 size,
                                     std::chrono::steady_clock::time_point deadline) {
    if (std::chrono::steady_clock::now() >= deadline)
        return -1;
    return recv_into(buf, size);
}

}  // namespace qrxv2
