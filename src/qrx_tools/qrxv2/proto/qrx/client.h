#pragma once
// One management session with one unit: the transport, the association handshake, packet-level
// send and receive with their checks, transaction numbering and the session token.
#include "qrx_tools/qrxv2/proto/common/byteview.h"
#include "qrx_tools/qrxv2/proto/qrx/packet.h"
#include "qrx_tools/qrxv2/proto/qrx/transaction.h"
#include "qrx_tools/qrxv2/proto/qrx/transport.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qrxv2 {

// A moment by which a receive must be complete, and the message of the compat::TimeoutError
// raised when it is not.
struct ReceiveDeadline {
    std::chrono::steady_clock::time_point at;
    std::string expired;
};

// What a unit's answer to an upload may be: at most `max_size` bytes, complete within
// `deadline_seconds` of the image's last acknowledged chunk. Tests shorten them.
struct UploadAnswerBounds {
    qint64 max_size = QRXTransaction::MAX_UPLOAD_ANSWER;
    double deadline_seconds = QRXTransaction::UPLOAD_ANSWER_DEADLINE;
};

class QRXClient {
public:
    // Stores the values; nothing is opened. A port that is absent or 0 selects the transport's
    // default (22 for SSH, 20002 for plain TCP).
    explicit QRXClient(QString host, std::optional<int> port = std::nullopt,
                       std::optional<double> timeout = std::nullopt);
    QRXClient(const QRXClient&) = delete;
    QRXClient& operator=(const QRXClient&) = delete;
    ~QRXClient() { close(); }

    // With a user: SSH with password; without: plain TCP. On failure the error passes on and the
    // previous transport (if any) stays.
    void login(const std::optional<QString>& user = std::nullopt,
               const std::optional<QString>& password = std::nullopt);
    void assoc();
    void request_token();
    // Runs one transaction; the reply bytes, or absent when the reply went to `outfile`.
    // `findall` matches the discovery client's request and is ignored.
    std::optional<QByteArray> request(uint32_t opcode,
                                      const std::optional<QByteArray>& inbytes = std::nullopt,
                                      const std::optional<QString>& infile = std::nullopt,
                                      const std::optional<QString>& outfile = std::nullopt,
                                      int findall = 0);
    // The same with the request data read from a shared source (an update run's image).
    std::optional<QByteArray> request_from(uint32_t opcode,
                                           std::shared_ptr<const InputSource> source);
    // Every later request reports its push progress here (nothing when empty).
    void set_progress(PushProgress progress) { progress_ = std::move(progress); }
    // Replaces the bounds on the unit's answer to an upload (for tests).
    void set_upload_answer_bounds(const UploadAnswerBounds& bounds) { upload_bounds_ = bounds; }
    const UploadAnswerBounds& upload_answer_bounds() const { return upload_bounds_; }
    // Replaces the bounds on every other request: the whole exchange and its reply (for tests).
    void set_request_bounds(const UploadAnswerBounds& bounds) { request_bounds_ = bounds; }
    const UploadAnswerBounds& request_bounds() const { return request_bounds_; }
    // The account whose unit this session opens to: its host key must be in that account's
    // roster (see Roster), else no password is sent; an empty owner: the address's pinned key
    // alone.
    void set_roster_check(const RosterCheck& check) { roster_check_ = check; }
    void send_hello();
    void verify_token();
    void disassoc();
    // Closes and forgets the transport; safe to call twice.
    void close();

    void send(const QRXPacketBase& pkt);
    // Fills the first `count` bytes of the view from the transport, piece after piece; with a
    // deadline, no wait goes past it.
    void recvall_into(const ByteView& view, qint64 count,
                      const std::optional<ReceiveDeadline>& deadline = std::nullopt);
    // Reads one packet into pkt's buffer and applies the receive checks.
    void recv(QRXPacketBase& pkt, const std::optional<ReceiveDeadline>& deadline = std::nullopt);
    qint64 new_tid() { return tid_++; }

    const QString& host() const { return host_; }
    std::optional<int> port() const { return port_; }
    std::optional<double> timeout() const { return timeout_; }
    // "host:port" of the unit, for messages: the port login connected to, else the one given.
    QString unit_address() const;
    qint64 tid() const { return tid_; }
    const std::optional<QByteArray>& token() const { return token_; }
    QRXTransport* transport() const { return transport_.get(); }
    // What login opens: SSH to the port (22 when absent or 0) with a user, else plain TCP to the
    // port (20002 when absent or 0).
    QRXEndpoint endpoint_for(const std::optional<QString>& user,
                             const std::optional<QString>& password) const;
    // Hands the session a stream that is already open, in place of login.
    void use_transport(std::unique_ptr<QRXTransport> transport);

private:
    QRXTransport& open_transport();

    QString host_;
    std::optional<int> port_;
    std::optional<int> connected_port_;
    std::optional<double> timeout_;
    qint64 tid_ = 0;
    std::optional<QByteArray> token_;
    std::unique_ptr<QRXTransport> transport_;
    bool closed_ = false;
    std::optional<QByteArray> run_transaction(
        uint32_t opcode, const std::function<std::optional<QByteArray>(QRXTransaction&)>& body);

    PushProgress progress_;
    UploadAnswerBounds upload_bounds_;
    UploadAnswerBounds request_bounds_{QRXTransaction::MAX_REQUEST_ANSWER,
                                       QRXTransaction::REQUEST_DEADLINE};
    RosterCheck roster_check_;
};

}  // namespace qrxv2
