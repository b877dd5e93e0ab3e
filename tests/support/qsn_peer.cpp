#include "support/qsn_peer.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/qsn/packet.h"

#include <QJsonDocument>
#include <QJsonObject>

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

namespace {

const QString HOME = QStringLiteral("127.0.0.1");

// The loopback "ip" a datagram's reply names, else the peer's own address.
QString source_of(const QByteArray& datagram) {
    const QByteArray payload = datagram.mid(16);
    const QJsonObject reply = QJsonDocument::fromJson(payload).object();
    const QString ip =
        reply.value(QLatin1String("result")).toObject().value(QLatin1String("ip")).toString();
    const QStringList parts = ip.split(QLatin1Char('.'));
    return parts.size() == 4 && parts[0] == QLatin1String("127") ? ip : HOME;
}

}  // namespace

qrxv2::compat::UdpSocket& QsnPeer::socket_at(const QString& address) {
    if (address == HOME)
        return socket_;
    auto& other = others_[address];
    if (!other) {
        other = std::make_unique<qrxv2::compat::UdpSocket>();
        other->bind(address, 0);
    }
    return *other;
}

void QsnPeer::send_to(const QList<QByteArray>& datagrams, const QString& host, quint16 port) {
    for (const QByteArray& d : datagrams)
        socket_at(source_of(d)).send_to(d.constData(), d.size(), host, port);
}

void QsnPeer::reply_from(const QString& address, const QList<QByteArray>& datagrams) {
    for (const QByteArray& d : datagrams)
        socket_at(address).send_to(d.constData(), d.size(), to_host_, to_port_);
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
