#pragma once
// The mesh's discovery responder: one UDP socket on the discovery port serves every simulated
// unit. Each valid query (opcode 1, payload "[]") gets one reply per unit, addressed to the
// query's source; any other datagram, and anything sent from the responder's own socket, is
// logged and left unanswered.
//
// Per-unit fault knobs, from the unit's "faults" object:
//   "discovery": "silent"     no reply at all
//                "malformed"  a reply whose checksum is wrong
//                "not_json"   a valid packet whose payload is not JSON
//   "discovery_offline_seconds": N   no reply for N seconds after start (0 to 86400)
//   "discovery_result": {...}        these keys replace the unit's own in its reply's "result"
//                                    (another "owner", a "qrx_port" that is not a port, ...)
//   "discovery_ignore_first": N      the first N queries go unanswered, as a lost broadcast
//   "discovery_from": "ADDR"         the reply is sent from this address, not the unit's "ip"
//   "discovery_delay_ms": N          the reply goes out N ms after the query (0 to 60000)
// Each unit answers from its own "ip" (a socket bound to it, on any port) when this computer
// holds that address, as a real unit does; else from the responder's socket.
// and, at run time, set_offline_until() (a simulated reboot).
// For the whole mesh, set_noise() makes the responder send one datagram that is not a valid
// reply before its units answer each query (the mesh file's "discovery_noise": a NOISE_KINDS
// name), as a neighbour or a corrupted frame would.
#include "faults.h"
#include "mesh_config.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class QUdpSocket;

namespace unitsim {

class DiscoveryResponder {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr quint16 QUERY_OPCODE = 1;
    static constexpr const char* QUERY_PAYLOAD = "[]";
    // The kinds of noise, one per way a datagram can fail to be a usable reply.
    static const QStringList NOISE_KINDS;

    DiscoveryResponder();
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    // Builds every unit's reply from its final description (so start it after the units' other
    // services have settled their ports), binds (address shared with SO_REUSEADDR; port 0 picks a
    // free one) and answers from the running event loop. Fails with MeshConfigError or
    // std::runtime_error.
    void start(const std::vector<UnitSpec>& units, const QHostAddress& address, quint16 port);
    void close();
    // The bound port.
    quint16 port() const;

    // Before start(): the datagram sent before the units answer each query; empty for none.
    // Fails with MeshConfigError for a kind not in NOISE_KINDS.
    void set_noise(const QString& kind);
    // Before start(): answer only queries sent from this machine (from loopback or one of its
    // own addresses), so that a responder that hears the local network's broadcasts answers no
    // one there. Others' queries are ignored, with a log line.
    void set_local_only(bool local_only) { local_only_ = local_only; }
    // The noise datagram of a kind, as it goes out.
    static QByteArray noise_datagram(const QString& kind);

    // Thread-safe: the unit sends no replies until the deadline.
    void set_offline_until(const QString& unit_name, Clock::time_point deadline);

    // The discovery reply payload of a unit (compact JSON, the same text for every query).
    static QByteArray reply_payload(const UnitSpec& unit);

private:
    using Fault = DiscoveryFaults::Answer;
    struct Unit {
        QString name;
        Fault fault = Fault::normal;
        QByteArray payload;
        int ignore_first = 0;  // queries left unanswered from the start
        int ignored = 0;
        QString source = {};  // the address its replies come from
        int delay_ms = 0;
    };
    // The socket that sends from `address`: one bound to it, else the responder's own.
    QUdpSocket& source_for(const QString& address);
    void send_reply(const Unit& unit, const QByteArray& datagram, const QHostAddress& to,
                    quint16 port);

    void on_ready_read();
    void answer(quint16 opcode, const QHostAddress& to, quint16 port);
    bool offline(const QString& unit_name) const;
    bool is_own_address(const QHostAddress& address) const;
    // The unit's discovery faults; MeshConfigError naming the unit for a bad one.
    static DiscoveryFaults faults_of(const UnitSpec& unit);

    std::unique_ptr<QUdpSocket> socket_;
    std::map<QString, std::unique_ptr<QUdpSocket>> sources_;  // null: that address cannot be bound
    std::vector<Unit> units_;
    QByteArray noise_;
    bool local_only_ = false;
    mutable std::mutex offline_mutex_;
    std::map<QString, Clock::time_point> offline_until_;
};

}  // namespace unitsim
