#include "qrx_tools/qrxv2/proto/qrx/transport.h"

namespace qrxv2 {

QByteArray QRXTransport::recv(qint64 size) {
    QByteArray bytes(int(size), Qt::Uninitialized);
    bytes.truncate(int(recv_into(bytes.data(), size)));
    return bytes;
}

}  // namespace qrxv2
