#pragma once
// A scripted discovery peer on loopback: it receives a client's request and answers with
// whatever datagrams a test crafts, well-formed or not, in any order. Like a real unit, a reply
// whose payload names a loopback "ip" other than 127.0.0.1 goes out from that address.
#include "qrx_tools/qrxv2/proto/compat/udp_socket.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace test {

class QsnPeer {
public:
    // Bound to 127.0.0.1 on a free port.
    QsnPeer();

    quint16 port() const { return socket_.local_port(); }

    // Waits (at most `seconds`) for one datagram; its sender becomes the address of reply().
    // Nothing when none arrives in time.
    std::optional<QByteArray> receive(double seconds = 30);
    // Sends each datagram, in order, to the sender of the last received datagram.
    void reply(const QList<QByteArray>& datagrams);
    void send_to(const QList<QByteArray>& datagrams, const QString& host, quint16 port);
    // Sends each datagram from `address` (a loopback address), whatever its payload names.
    void reply_from(const QString& address, const QList<QByteArray>& datagrams);

    // A valid discovery datagram carrying `payload`.
    static QByteArray datagram(const QByteArray& payload, uint32_t opcode = 0);

private:
    qrxv2::compat::UdpSocket& socket_at(const QString& address);

    qrxv2::compat::UdpSocket socket_;
    std::map<QString, std::unique_ptr<qrxv2::compat::UdpSocket>> others_;
    QString to_host_;
    quint16 to_port_ = 0;
};

}  // namespace test
