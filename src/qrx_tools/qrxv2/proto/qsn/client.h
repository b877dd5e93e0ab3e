#pragma once
// The discovery client: one UDP socket that sends requests (normally to the limited broadcast
// address) and receives and validates the units' replies.
#include "qrx_tools/qrxv2/proto/common/byteview.h"
#include "qrx_tools/qrxv2/proto/compat/udp_socket.h"
#include "qrx_tools/qrxv2/proto/qsn/discovery_record.h"
#include "qrx_tools/qrxv2/proto/qsn/packet.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

namespace qrxv2 {

class QSNTransaction;

class QSNClient {
public:
    static constexpr double DEFAULT_TIMEOUT = 10;
    // However many valid datagrams keep arriving, a discovery run (one transaction's receive
    // loop, from its request on) ends by this bound as it ends by a receive time-out.
    static constexpr double DEFAULT_RUN_LIMIT = 30;

    // port absent or 0 selects qsn::LISTEN_PORT; timeout is the receive time-out in seconds.
    // `record` receives what discovery learns; without one the client keeps a private record.
    // The socket gets an ephemeral local port on all interfaces when it first sends.
    explicit QSNClient(const QString& host, std::optional<int> port = std::nullopt,
                       double timeout = DEFAULT_TIMEOUT, DiscoveryRecord* record = nullptr);
    ~QSNClient();
    QSNClient(const QSNClient&) = delete;
    QSNClient& operator=(const QSNClient&) = delete;

    // Closes the socket; safe to call twice.
    void close();
    bool is_open() const { return socket_ != nullptr; }

    const QString& host() const { return host_; }
    quint16 port() const { return port_; }
    double timeout() const { return timeout_; }
    double run_limit() const { return run_limit_; }
    // Seconds, a positive real number.
    void set_run_limit(double seconds) { run_limit_ = seconds; }
    DiscoveryRecord& record() { return *record_; }
    // The socket's local port (0 before the first send).
    quint16 local_port() const;

    // Sends the first size() bytes of pkt as one datagram to (host, port).
    void send(const QSNPacket& pkt);
    // One datagram, at most buf.length() bytes of it, copied to the start of buf.
    compat::ReceivedDatagram recvfrom_into(const ByteView& buf);
    // One datagram into pkt, validated; the packet then holds the reply. A receive time-out
    // surfaces as compat::TimeoutError.
    void recv(QSNPacket& pkt);
    // The same, waiting at most `max_wait` seconds when that is shorter than the time-out.
    void recv(QSNPacket& pkt, double max_wait);
    // The checks of a received datagram of n bytes in pkt, in their order; the first that fails
    // throws its error. Shared with whoever else reads discovery datagrams.
    static void check_datagram(QSNPacket& pkt, qint64 n);

    // One transaction: send, then receive in find-master (findall 0) or collect mode.
    std::optional<QByteArray> request(uint32_t opcode, const std::optional<QByteArray>& inbytes,
                                      const std::optional<QString>& infile = std::nullopt,
                                      const std::optional<QString>& outfile = std::nullopt,
                                      int findall = 0);
    // Sends a request in find-master mode and keeps its transaction for receive_reply().
    std::optional<QByteArray> send_request(uint32_t opcode,
                                           const std::optional<QByteArray>& inbytes,
                                           const std::optional<QString>& infile = std::nullopt);
    // Runs the receive of the kept transaction; PreconditionError when there is none.
    std::optional<QByteArray> receive_reply(const std::optional<QString>& outfile = std::nullopt);
    // Sends a request in find-master mode, then receives reply after reply until a receive
    // times out; any other error propagates.
    QList<QByteArray> broadcast_request(uint32_t opcode, const std::optional<QByteArray>& inbytes,
                                        const std::optional<QString>& infile = std::nullopt);

private:
    compat::UdpSocket& socket();

    QString host_;
    quint16 port_;
    double timeout_;
    double run_limit_ = DEFAULT_RUN_LIMIT;
    std::unique_ptr<compat::UdpSocket> socket_;
    std::unique_ptr<MemoryDiscoveryRecord> own_record_;
    DiscoveryRecord* record_;
    std::unique_ptr<QSNTransaction> transaction_;
};

}  // namespace qrxv2
