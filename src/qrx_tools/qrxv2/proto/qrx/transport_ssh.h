#pragma once
// The management stream through SSH: password login, then a "direct-tcpip" channel to the
// management service on the unit's own loopback address.
#include "qrx_tools/qrxv2/proto/qrx/known_hosts.h"
#include "qrx_tools/qrxv2/proto/qrx/transport.h"

#include <libssh/libssh.h>

#include <chrono>
#include <optional>

namespace qrxv2 {

class QRXTransportSSH final : public QRXTransport {
public:
    // A unit that sends nothing (or takes nothing) for this long ends a receive (or a send)
    // with compat::TimeoutError: the session's time-out while the session is set up and for
    // every answer that a unit gives at once; during an upload's transfer (allow_slow_answers)
    // the unit may take a while over an answer (the wizard gives the whole update 200 s), so the
    // bound is that long. A unit that keeps sending is never cut off, since every piece of data
    // starts the wait afresh. Without a session time-out every wait has the long bound.
    static constexpr double CHANNEL_IDLE_LIMIT = 200;

    // The channel's destination and its stated originator.
    static constexpr const char* TUNNEL_HOST = "127.0.0.1";
    static constexpr const char* ORIGINATOR_HOST = "localhost";
    static constexpr int ORIGINATOR_PORT = 7777;

    // Connects (the time-out bounds the set-up), checks the host key against the store, logs in
    // with the password and opens the channel. Every failure is an SSHError (HostKeyError for
    // a refused key) and leaves nothing open.
    QRXTransportSSH(const QRXEndpoint& endpoint, const KnownHostsStore& store = KnownHostsStore());
    ~QRXTransportSSH() override { close(); }

    using QRXTransport::sendall;
    void sendall(const char* data, qint64 size) override;
    qint64 recv_into(char* buf, qint64 size) override;
    qint64 recv_into_until(char* buf, qint64 size,
                           std::chrono::steady_clock::time_point deadline) override;
    // Closes the channel, then the connection, then the client.
    void close() override;

    void allow_slow_answers(bool on) override { slow_answers_ = on; }
    // Replaces both bounds.
    void set_idle_limit(double seconds) { answer_limit_ = slow_answer_limit_ = seconds; }
    // The bound that holds now.
    double idle_limit() const { return slow_answers_ ? slow_answer_limit_ : answer_limit_; }

private:
    [[noreturn]] void fail(const std::string& what) const;
    // One read, waiting at most the idle bound or until `deadline`, whichever comes first;
    // -1 when the deadline came first with nothing read.
    qint64 read(char* buf, qint64 size,
                std::optional<std::chrono::steady_clock::time_point> deadline);
    // The unit has ended the channel or the connection, in whatever way.
    bool stream_ended() const;

    QString host_;
    uint16_t port_;
    double answer_limit_ = CHANNEL_IDLE_LIMIT;
    double slow_answer_limit_ = CHANNEL_IDLE_LIMIT;
    bool slow_answers_ = false;
    ssh_session session_ = nullptr;
    bool connected_ = false;
    ssh_channel channel_ = nullptr;
};

}  // namespace qrxv2
