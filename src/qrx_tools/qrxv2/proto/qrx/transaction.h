#pragma once
// One request of a management session: the request data pushed in acknowledged chunks, then
// the reply pulled in chunks and checked by length and CRC-32. Exactly one request is
// outstanding at any time, and file data is moved chunk by chunk, never held whole.
#include "qrx_tools/qrxv2/proto/common/transaction.h"
#include "qrx_tools/qrxv2/proto/qrx/packet.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qrxv2 {

class QRXClient;

// Told after every chunk the unit has acknowledged: the request bytes it holds, of `total`.
// It runs on the transaction's thread, between two chunks, so it must be quick.
using PushProgress = std::function<void(qint64 sent, qint64 total)>;

class QRXTransaction : public Transaction {
public:
    // A reply collected into bytes is held in memory whole; a unit that announces more fails
    // the transaction before anything of it is kept (a reply into a file has no such bound).
    static constexpr qint64 MAX_REPLY_IN_MEMORY = 64 * 1024 * 1024;
    // The unit's answer to an upload (OPCODE_FORCE_UPGRADE) is a short JSON text: at most this
    // many bytes, and complete within this many seconds of the image's last acknowledged chunk
    // (the answer to the last chunk, when that answer already begins the reply). Without the
    // deadline a unit that drips its answer would hold the upload for ever, since every byte
    // starts the transport's idle wait afresh. QRXClient::set_upload_answer_bounds replaces both.
    static constexpr qint64 MAX_UPLOAD_ANSWER = 64 * 1024;
    static constexpr double UPLOAD_ANSWER_DEADLINE = 200;
    // Every other request but the 0x400F transfer (the session's token, first of all) is short: the
    // whole exchange, from the request's first byte to the reply's last, within this many seconds,
    // and a reply of at most this many bytes. QRXClient::set_request_bounds replaces both.
    static constexpr qint64 MAX_REQUEST_ANSWER = 4 * 1024;
    static constexpr double REQUEST_DEADLINE = 10;

    QRXTransaction(QRXClient& client, qint64 tid, uint32_t opcode);

    // The fields both kinds of request share: flags PUSH, payload_size 20 + length, totals and
    // cursor 0. Leaves the payload and the checksum alone.
    void prepare_general_request(QRXPacketBase& pkt, qint64 length);
    // A push of input bytes [start, start + length).
    void prepare_request(QRXPacketBase& pkt, qint64 start, qint64 length);
    // A pull of the reply from `recved` on.
    void prepare_pull_request(QRXPacketBase& pkt);
    // The answer checks; true for a push acknowledgement, false for a packet of the reply.
    bool check_packet(const QRXPacketBase& pkt) const;
    // Pull request, answer into the same packet, and the answer must be a packet of the reply.
    void pull(QRXPacketBase& pkt);
    // The whole exchange. The reply bytes, or absent when the reply went to `outfile`.
    std::optional<QByteArray> sendrecv(const std::optional<QByteArray>& inbytes = std::nullopt,
                                       const std::optional<QString>& infile = std::nullopt,
                                       const std::optional<QString>& outfile = std::nullopt,
                                       bool push = true);

    // The same exchange with the request data read from a shared source (InputSource).
    std::optional<QByteArray> sendrecv(std::shared_ptr<const InputSource> source,
                                       const std::optional<QString>& outfile = std::nullopt);

    void set_progress(PushProgress progress) { progress_ = std::move(progress); }

    qint64 tid() const { return tid_; }
    qint64 sent() const { return sent_; }
    qint64 recved() const { return recved_; }
    uint32_t inchecksum() const { return inchecksum_; }
    qint64 outsize() const { return outsize_; }
    uint32_t outchecksum() const { return outchecksum_; }

private:
    // Everything after the input is open.
    std::optional<QByteArray> exchange(const std::optional<QString>& outfile, bool push);
    // Pushes every chunk; true when the unit's answer to the last one already began the reply.
    bool push_all(QRXPacketBase& pkt);
    void pull_all(QRXPacketBase& pkt, bool first_packet_held);
    // For an upload: the answer's deadline starts now, and its size is bounded.
    void bound_upload_answer();
    // For any other request: the whole exchange's deadline starts now, and the reply's size is
    // bounded.
    void bound_request();
    void receive(QRXPacketBase& pkt);
    void check_answer_size(qint64 size) const;

    QRXClient& client_;
    qint64 tid_;
    qint64 sent_ = 0;
    qint64 recved_ = 0;
    uint32_t inchecksum_ = 0;
    qint64 outsize_ = 0;
    uint32_t outchecksum_ = 0;
    PushProgress progress_;
    std::optional<qint64> answer_limit_;  // bytes; absent: no bound of its own
    std::optional<std::chrono::steady_clock::time_point> answer_deadline_;
    std::string answer_deadline_message_;
    QString answer_of_;  // what the bounded answer answers, for messages
};

}  // namespace qrxv2
