#include "qrx_tools/qrxv2/proto/qsn/client.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/error/errors.h"
#include "qrx_tools/qrxv2/proto/qsn/transaction.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>

namespace qrxv2 {

namespace {
quint16 checked_port(std::optional<int> port) {
    if (!port || *port == 0)
        return qsn::LISTEN_PORT;
    // The range is checked before the narrowing cast, which would otherwise wrap: 65536 would
    // become port 0.
    if (*port < 0 || *port > 65535) {
        throw std::invalid_argument("not a UDP port: " + std::to_string(*port));
    }
    return quint16(*port);
}
}  // namespace

QSNClient::QSNClient(const QString& host, std::optional<int> port, double timeout,
                     DiscoveryRecord* record)
    : host_(host), port_(checked_port(port)), timeout_(timeout), record_(record) {
    if (!(timeout > 0) || !std::isfinite(timeout))
        throw std::invalid_argument("a receive time-out must be a positive number of seconds");
    if (!record_) {
        own_record_ = std::make_unique<MemoryDiscoveryRecord>();
        record_ = own_record_.get();
    }
    auto s = std::make_unique<compat::UdpSocket>();
    s->set_broadcast(true);
    s->set_receive_timeout(timeout);
    socket_ = std::move(s);
}

// Defined here because destroying the kept transaction needs the complete QSNTransaction type,
// which the header only declares.
QSNClient::~QSNClient() {
    close();
}

void QSNClient::close() {
    if (!socket_)
        return;
    socket_->close();
    socket_.reset();
}

compat::UdpSocket& QSNClient::socket() {
    if (!socket_)
        throw compat::PreconditionError("the discovery client is closed");
    return *socket_;
}

quint16 QSNClient::local_port() const {
    return socket_ ? socket_->local_port() : 0;
}

void QSNClient::send(const QSNPacket& pkt) {
    socket().send_to(reinterpret_cast<const char*>(pkt.buf()), pkt.size(), host_, port_);
}

const LocalNetworks& QSNClient::local_networks() {
    // Read once and then kept, so a later change of the computer's networks shows only after
    // set_local_networks().
    if (!networks_)
        networks_ = LocalNetworks::of_this_computer();
    return *networks_;
}

QList<QueryTarget> QSNClient::query_targets() {
    if (interfaces_) {
        // An empty list differs from an absent one: absent falls back to the host, empty is
        // refused.
        if (interfaces_->isEmpty())
            throw compat::PreconditionError("no interface was chosen to query");
        return local_networks().broadcast_targets(interfaces_);
    }
    QList<QueryTarget> targets{QueryTarget{host_, QString()}};
    // Only the limited broadcast is widened: a query aimed at one host stays with that host.
    if (host_ == LIMITED_BROADCAST) {
        for (const QueryTarget& t : local_networks().broadcast_targets(std::nullopt)) {
            // An address already listed is not added again, so one round does not query it twice.
            if (!targets.contains(t))
                targets.append(t);
        }
    }
    return targets;
}

int QSNClient::send_to_targets(const QByteArray& datagram, const QList<QueryTarget>& targets) {
    compat::UdpSocket& s = socket();
    int sent = 0;
    std::exception_ptr first_failure;
    for (const QueryTarget& t : targets) {
        try {
            s.send_to(datagram.constData(), datagram.size(), t.address, port_);
            ++sent;
        } catch (const compat::SocketError&) {
            // Only the first failure is kept, and the loop goes on: with three targets of which
            // one fails, the result is 2 and nothing is thrown.
            if (!first_failure)
                first_failure = std::current_exception();
        }
    }
    // An empty target list has no failure to throw and returns 0.
    if (sent == 0 && first_failure)
        std::rethrow_exception(first_failure);
    return sent;
}

compat::ReceivedDatagram QSNClient::receive_datagram(QSNPacket& pkt, double max_wait) {
    compat::UdpSocket& s = socket();
    // The session's time-out caps the wait: with a time-out of 10 s, a max_wait of 12 waits 10 s
    // and a max_wait of 3 waits 3 s.
    const double wait = std::min(max_wait, timeout_);
    s.set_receive_timeout(wait);
    try {
        compat::ReceivedDatagram d = recvfrom_into(pkt.mem());
        s.set_receive_timeout(timeout_);
        return d;
    } catch (...) {
        // The time-out is restored on failure too, since running out of time is the usual way for
        // this wait to end.
        s.set_receive_timeout(timeout_);
        throw;
    }
}

compat::ReceivedDatagram QSNClient::recvfrom_into(const ByteView& buf) {
    return socket().receive_from(reinterpret_cast<char*>(buf.data()), buf.length());
}

void QSNClient::recv(QSNPacket& pkt) {
    // The sender is not examined: a reply from any address is accepted.
    const qint64 n = recvfrom_into(pkt.mem()).size;
    check_datagram(pkt, n);
}

void QSNClient::recv(QSNPacket& pkt, double max_wait) {
    // A longer wait than the time-out changes nothing, so the socket's setting is left alone.
    if (max_wait >= timeout_) {
        recv(pkt);
        return;
    }
    compat::UdpSocket& s = socket();
    s.set_receive_timeout(max_wait);
    try {
        recv(pkt);
    } catch (...) {
        s.set_receive_timeout(timeout_);
        throw;
    }
    s.set_receive_timeout(timeout_);
}

void QSNClient::check_datagram(QSNPacket& pkt, qint64 n) {
    const Header& hdr = pkt.hdr();
    // The length comes first: until a whole header has arrived, its fields may hold bytes left in
    // the buffer from before.
    if (n < hdr.size()) {
        throw CorruptedPacketError(QStringLiteral("Size %1 is too small").arg(n));
    }
    const uint32_t version = hdr.getfield("version");
    // Checked before the full length, so a reply in another version is reported as a version
    // mismatch and not as a corrupted packet.
    if (version != uint32_t(qsn::VERSION)) {
        throw VersionMismatchError(hex_upper(qsn::VERSION, 2), hex_upper(version, 2));
    }
    if (n != pkt.size()) {
        throw CorruptedPacketError(
            QStringLiteral("Recevied %1 bytes, but should be %2").arg(n).arg(pkt.size()));
    }
    const uint32_t errcode = hdr.getfield("errcode");
    // The unit's own error code wins over the checksum, which is not compared when a code is set.
    if (errcode != 0)
        throw QSNHeaderError(int(errcode));
    const uint32_t carried = hdr.getfield("checksum");
    const uint32_t computed = pkt.calc_checksum(n);
    if (carried != computed) {
        throw ChecksumError(QStringLiteral("QSN packet payload"), carried, computed);
    }
}

std::optional<QByteArray> QSNClient::request(uint32_t opcode,
                                             const std::optional<QByteArray>& inbytes,
                                             const std::optional<QString>& infile,
                                             const std::optional<QString>& outfile, int findall) {
    QSNTransaction t(*this, opcode, findall);
    return t.sendrecv(inbytes, infile, outfile);
}

std::optional<QByteArray> QSNClient::send_request(uint32_t opcode,
                                                  const std::optional<QByteArray>& inbytes,
                                                  const std::optional<QString>& infile) {
    // A second send_request() replaces the kept transaction, so receive_reply() then serves only
    // the newest request.
    transaction_ = std::make_unique<QSNTransaction>(*this, opcode);
    return transaction_->send(inbytes, infile);
}

std::optional<QByteArray> QSNClient::receive_reply(const std::optional<QString>& outfile) {
    if (!transaction_) {
        throw compat::PreconditionError("no request has been sent: nothing to receive");
    }
    return transaction_->recv(outfile);
}

QList<QByteArray> QSNClient::broadcast_request(uint32_t opcode,
                                               const std::optional<QByteArray>& inbytes,
                                               const std::optional<QString>& infile) {
    QSNTransaction t(*this, opcode);
    t.send(inbytes, infile);
    QList<QByteArray> replies;
    for (;;) {
        try {
            // A reply without bytes still takes an entry, as an empty array, so the list has one
            // entry for each completed receive.
            replies.append(t.recv().value_or(QByteArray()));
        } catch (const compat::TimeoutError&) {
            // Silence is the normal end here: if no unit answers, the first receive times out and
            // the list is empty.
            return replies;
        }
    }
}

}  // namespace qrxv2
