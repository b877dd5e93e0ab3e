#pragma once
// The discovery client: one UDP socket that sends requests (normally to the limited broadcast
// address, and then also to the directed broadcast address of every interface that can
// broadcast) and receives and validates the units' replies on its one port.
#include "qrx_tools/qrxv2/proto/common/byteview.h"
#include "qrx_tools/qrxv2/proto/compat/udp_socket.h"
#include "qrx_tools/qrxv2/proto/qsn/discovery_record.h"
#include "qrx_tools/qrxv2/proto/qsn/discovery_report.h"
#include "qrx_tools/qrxv2/proto/qsn/local_networks.h"
#include "qrx_tools/qrxv2/proto/qsn/packet.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <algorithm>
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
    // Wi-Fi sends a broadcast once, unacknowledged: each run says its query this many times.
    static constexpr int QUERY_ROUNDS = 3;
    static constexpr double QUERY_INTERVAL_SECONDS = 0.5;
    // A run keeps at most this many distinct replies; past that, replies are skipped.
    static constexpr int MAX_UNITS_PER_RUN = 1024;
    static inline const QString LIMITED_BROADCAST = QStringLiteral("255.255.255.255");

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

    // Only these interfaces' broadcast addresses are queried (not the host); nothing: the host,
    // and when that is the limited broadcast address, every interface that can broadcast too.
    // An unknown name fails the next request with UnknownInterfaceError.
    void set_interfaces(const std::optional<QStringList>& names) { interfaces_ = names; }
    const std::optional<QStringList>& interfaces() const { return interfaces_; }
    // How many times a run says its query (1 to QUERY_ROUNDS).
    void set_query_rounds(int rounds) { query_rounds_ = std::clamp(rounds, 1, QUERY_ROUNDS); }
    int query_rounds() const { return query_rounds_; }
    // Find-master mode prefers the main unit whose "owner" is this digest (see QSNTransaction).
    void set_wanted_owner(const std::optional<QString>& owner) { wanted_owner_ = owner; }
    const std::optional<QString>& wanted_owner() const { return wanted_owner_; }
    // Find-master mode listens until the run ends (its silence, or its limit) before it picks
    // the main unit, rather than stopping at the first that fits.
    void set_listen_to_end(bool on) { listen_to_end_ = on; }
    bool listen_to_end() const { return listen_to_end_; }
    // The networks this computer is on, read from the platform on first use; tests set their own.
    void set_local_networks(const LocalNetworks& networks) { networks_ = networks; }
    const LocalNetworks& local_networks();
    // Where a request goes, in order.
    QList<QueryTarget> query_targets();
    // What the latest run did; a new request starts a fresh report.
    DiscoveryReport& report() { return report_; }
    void begin_report() { report_ = DiscoveryReport(); }

    // Sends the first size() bytes of pkt as one datagram to (host, port).
    void send(const QSNPacket& pkt);
    // Sends the datagram to every target on the port; returns how many sends succeeded. A target
    // that cannot be reached is passed over while another can; when none can, the first failure
    // is thrown.
    int send_to_targets(const QByteArray& datagram, const QList<QueryTarget>& targets);
    // One datagram into pkt's buffer, unchecked, waiting at most `max_wait` seconds
    // (compat::TimeoutError when none comes); returns its size and sender.
    compat::ReceivedDatagram receive_datagram(QSNPacket& pkt, double max_wait);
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
    std::optional<QStringList> interfaces_;
    std::optional<QString> wanted_owner_;
    bool listen_to_end_ = false;
    int query_rounds_ = QUERY_ROUNDS;
    std::optional<LocalNetworks> networks_;
    DiscoveryReport report_;
};

}  // namespace qrxv2
