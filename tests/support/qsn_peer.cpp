/*
 * Answers discovery requests over a loopback UDP socket with datagrams the test supplies. receive
 * must succeed before reply, since it stores the sender's address that reply sends to; send_to
 * needs no earlier request.
 */
#include "support/qsn_peer.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/qsn/packet.h"

namespace test {

QsnPeer::QsnPeer() {
    socket_.bind(QStringLiteral("127.0.0.1"), 0);
}

std::optional<QByteArray> QsnPeer::receive(double seconds) {
    socket_.set_receive_timeout(seconds);
    // Large enough for any UDP datagram, so none is cut short.
    QByteArray buf(64 * 1024, '\0');
    try {
        const auto got = socket_.receive_from(buf.data(), buf.size());
        // A timeout skips this, leaving the previous sender as the target of reply.
        to_host_ = got.host;
        to_port_ = got.port;
        return buf.left(int(got.size));
    } catch (const qrxv2::compat::TimeoutError&) {
        return std::nullopt;
    }
}

void QsnPeer::reply(const QList<QByteArray>& datagrams) {
    send_to(datagrams, to_host_, to_port_);
}

void QsnPeer::send_to(const QList<QByteArray>& datagrams, const QString& host, quint16 port) {
    for (const QByteArray& d : datagrams) socket_.send_to(d.constData(), d.size(), host, port);
}

QByteArray QsnPeer::datagram(const QByteArray& payload, uint32_t opcode) {
    qrxv2::QSNPacket pkt;
    pkt.payload().write(0, payload.size(), payload);
    pkt.hdr().setfield("opcode", opcode);
    pkt.hdr().setfield("payload_size", payload.size());
    pkt.prepare_checksum();
    return pkt.mem().sub(0, pkt.size()).tobytes();
}

}  // namespace test
