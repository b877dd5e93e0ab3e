/*
 * Plays the unit's side of one management stream without touching a socket: received bytes go in
 * through feed(), and the finished answers wait in a queue until take_answers() fetches them.
 * feed() cuts the bytes into packets; control packets drive the association, data packets drive
 * one transaction at a time. Pushes fill the transaction's handler, the first pull finishes it,
 * and that stored reply then serves the later pulls. Answers to data requests pass through
 * send_data_answer(), which numbers them and applies the answer faults, so both depend on the
 * order of calls. The owner reports the end of the stream with stream_ended(), or leaves that to
 * the destructor.
 */
#include "management_service.h"

#include "unit_codes.h"

#include "qrx_tools/qrxv2/proto/common/crc32.h"
#include "qrx_tools/qrxv2/proto/qrx/constants.h"

namespace unitsim {

using qrxv2::QRXPacket;
using qrxv2::QRXPacketBase;
using qrxv2::qrx::BUSINESS_FLAGS;
using qrxv2::qrx::CTRL_CODE;
namespace qrx = qrxv2::qrx;

namespace {

// Flags of push acknowledgements, and of errors too, whether a push or a pull caused them.
constexpr int PUSH_ACK = BUSINESS_FLAGS::PUSH | BUSINESS_FLAGS::ACK;
constexpr int PULL_ACK = BUSINESS_FLAGS::PULL | BUSINESS_FLAGS::ACK;

// What the "early pull answer" fault hands over in place of an acknowledgement.
const QByteArray EARLY_REPLY = QByteArrayLiteral("{\"error_code\": 0}");

}  // namespace

// The unit is asked for its faults once per stream, so all packets of the stream are judged by the
// same set.
ManagementService::ManagementService(SimulatedUnit& unit, QString peer)
    : ManagementService(unit, std::move(peer), unit.connection_faults()) {}

ManagementService::ManagementService(SimulatedUnit& unit, QString peer, UnitFaults faults)
    : unit_(unit), faults_(std::move(faults)), peer_(std::move(peer)) {}

// Covers an owner that never reported the end; after an earlier stream_ended() this does nothing.
ManagementService::~ManagementService() {
    stream_ended();
}

// The bytes may hold part of a packet or several packets; a remainder stays in inbuf_ for the next
// call. After give_up() or the end of the stream they are dropped.
void ManagementService::feed(const char* data, qint64 count) {
    if (closing_ || ended_)
        return;
    inbuf_.append(data, int(count));
    // closing_ is tested again each time because a packet can be consumed successfully and still
    // end the stream, as with an unknown control code or the close_after_chunk fault.
    while (!closing_ && take_packet()) {
    }
}

// Leaves the queue empty, so an answer is handed out once, in the order it was made.
std::vector<Answer> ManagementService::take_answers() {
    return std::exchange(answers_, {});
}

// Abandons an unfinished or finished handler alike and logs how the stream ended. The first call
// wins; later ones return at once.
void ManagementService::stream_ended() {
    if (ended_)
        return;
    ended_ = true;
    // Must be read before tx_ is reset. A transaction is complete once its reply was served to the
    // last byte or refused with a business error.
    const bool mid_transaction = tx_ && !tx_->complete;
    if (tx_)
        tx_->handler->abandon();
    tx_.reset();
    QString how = said_bye_ ? QStringLiteral("after BYE") : QStringLiteral("without BYE");
    if (mid_transaction)
        how += QStringLiteral(", in the middle of a transaction");
    unit_.log(QStringLiteral("%1 management stream closed %2").arg(peer_, how));
}

// Framing: a 4-byte control header, and for DATA a 12-byte management header whose payload_size
// says how many bytes follow it.
bool ManagementService::take_packet() {
    const int ctrl_size = rx_.ctrl_hdr().size();
    const int fixed_size = ctrl_size + rx_.mgmt_hdr().size();
    if (inbuf_.size() < ctrl_size)
        return false;
    // Copying the control header alone is enough to learn the packet's kind. For a data packet
    // that is still short, the bytes stay in inbuf_ and are simply copied again next time.
    rx_.mem().write(0, ctrl_size, inbuf_.constData(), ctrl_size);
    if (!rx_.is_data()) {
        inbuf_.remove(0, ctrl_size);
        on_control(rx_.ctrl_code());
        return true;
    }
    if (inbuf_.size() < fixed_size)
        return false;
    rx_.mem().write(0, fixed_size, inbuf_.constData(), fixed_size);
    const qint64 declared = rx_.mgmt_hdr().getfield("payload_size");
    // payload_size counts the business header as well, so a smaller value is impossible, and a
    // larger one than rx_ can hold must be stopped before the write below. With no believable
    // length the next packet's start is unknown, so the stream is given up instead of skipping
    // ahead. The error carries opcode 0 and tid 0 because the business header has not been read
    // yet.
    if (declared < rx_.business_hdr().size() || fixed_size + declared > rx_.max_packet_size()) {
        send_error(0, 0, codes::MGMT_BAD_LENGTH, 0);
        give_up(QStringLiteral("data packet with impossible payload_size %1").arg(declared));
        return false;
    }
    const qint64 wire_size = fixed_size + declared;
    if (inbuf_.size() < wire_size)
        return false;
    rx_.mem().write(0, wire_size, inbuf_.constData(), wire_size);
    inbuf_.remove(0, int(wire_size));
    // Works on rx_, which the next packet overwrites, so the payload must be used up before this
    // returns.
    on_data();
    return true;
}

void ManagementService::on_control(int code) {
    switch (CTRL_CODE(code)) {
        case CTRL_CODE::ASSOC_REQ:
            if (faults_.reject_association) {
                const int reason = *faults_.reject_association;
                unit_.log(
                    QStringLiteral("%1 association rejected, reason %2").arg(peer_).arg(reason));
                // associated_ stays false and the stream stays open, so data sent after the
                // rejection is answered with MGMT_NOT_ASSOCIATED.
                send_control(CTRL_CODE::ASSOC_REJ, reason);
                return;
            }
            if (faults_.association_answer_drip.count() > 0) {
                // A data packet of 900 bytes where the association's answer belongs, one byte
                // at a time: a unit that would hold the session as long as it likes.
                unit_.log(QStringLiteral("%1 fault: association answer dripped, one byte every "
                                         "%2 ms")
                              .arg(peer_)
                              .arg(faults_.association_answer_drip.count()));
                // 864 filler bytes and 36 bytes of headers make the 900. It is queued directly, so
                // it takes no number and the first real data answer is still number 1.
                auto pkt = data_answer(0, 0, PUSH_ACK, 0, QByteArray(900 - 16 - 20, 'x'));
                answers_.push_back(
                    {pkt->wire_bytes(), {}, false, faults_.association_answer_drip, {}});
                return;
            }
            // Set on the request itself; data is accepted even if the client's confirmation never
            // comes.
            associated_ = true;
            unit_.log(QStringLiteral("%1 association accepted").arg(peer_));
            send_control(CTRL_CODE::ASSOC_ACC);
            return;
        case CTRL_CODE::ASSOC_ACC:  // the client's confirmation; nothing to say
            return;
        case CTRL_CODE::HELLO:
            send_control(CTRL_CODE::HELLO);
            return;
        case CTRL_CODE::BYE:
            // Only changes the wording in stream_ended(); closing is left to the client.
            said_bye_ = true;
            unit_.log(QStringLiteral("%1 said BYE").arg(peer_));
            return;
        default:
            give_up(QStringLiteral("unknown control code %1").arg(code));
    }
}

// The checksum is tested first, since in a damaged packet the other fields mean nothing. A packet
// that fails any check gets an error answer and leaves the current transaction as it was; the
// stream goes on.
void ManagementService::on_data() {
    const auto& mgmt = rx_.mgmt_hdr();
    const auto& biz = rx_.business_hdr();
    const auto opcode = uint16_t(biz.getfield("opcode"));
    const int tid = int(biz.getfield("tid"));
    if (rx_.calc_checksum(rx_.size()) != mgmt.getfield("checksum")) {
        unit_.log(QStringLiteral("%1 request with a wrong checksum").arg(peer_));
        send_error(opcode, tid, codes::MGMT_BAD_CHECKSUM, 0);
        return;
    }
    if (!associated_) {
        unit_.log(QStringLiteral("%1 data before association").arg(peer_));
        send_error(opcode, tid, codes::MGMT_NOT_ASSOCIATED, 0);
        return;
    }
    if (biz.getfield("type") != uint32_t(qrx::BUSINESS_TYPE) ||
        biz.getfield("ver") != uint32_t(qrx::BUSINESS_VERSION)) {
        send_error(opcode, tid, 0, codes::BIZ_BAD_VERSION);
        return;
    }
    const int flags = int(biz.getfield("flags"));
    // Compared whole, not bit by bit: a request with PUSH and ACK together is refused.
    if (flags != int(BUSINESS_FLAGS::PUSH) && flags != int(BUSINESS_FLAGS::PULL)) {
        send_error(opcode, tid, 0, codes::BIZ_BAD_FLAGS);
        return;
    }
    Transaction& tx =
        transaction_for(tid, opcode, biz.getfield("total_size"), biz.getfield("total_checksum"));
    const uint32_t cursor = biz.getfield("cursor");
    if (flags == int(BUSINESS_FLAGS::PUSH)) {
        on_push(tx, cursor, reinterpret_cast<const char*>(rx_.payload().data()),
                rx_.payload_size());
    } else {
        on_pull(tx, cursor);
    }
}

// Keeps a single transaction, known by tid and opcode together. Another pair abandons the old one,
// so going from tid 5 to 6 and back to 5 starts tid 5 afresh. total_size and total_crc count only
// in the packet that opens the transaction. The reference is valid until the next replacement.
ManagementService::Transaction& ManagementService::transaction_for(int tid, uint16_t opcode,
                                                                   qint64 total_size,
                                                                   uint32_t total_crc) {
    if (!tx_ || tx_->tid != tid || tx_->opcode != opcode) {
        if (tx_)
            tx_->handler->abandon();
        tx_ = std::make_unique<Transaction>();
        tx_->tid = tid;
        tx_->opcode = opcode;
        tx_->handler = make_request_handler(opcode, unit_, token_, faults_);
        tx_->handler->begin(total_size, total_crc);
    }
    return *tx_;
}

void ManagementService::on_push(Transaction& tx, uint32_t cursor, const char* payload,
                                qint64 count) {
    // The first pull has already finished the handler, so it can take no more data.
    if (tx.reply) {
        send_error(tx.opcode, tx.tid, 0, codes::BIZ_PUSH_AFTER_PULL);
        return;
    }
    // Ignored chunks are counted too: if the second chunk is sent twice, the repeat is chunk 3 for
    // the fault selectors.
    ++chunks_taken_;
    const int chunk_in_opcode = ++chunks_per_opcode_[tx.opcode];
    // A chunk that does not continue what the unit holds is not taken; the acknowledgement's
    // cursor then tells the client how much the unit really has.
    if (cursor == tx.held) {
        tx.handler->take(payload, count);
        tx.held += count;
    } else {
        unit_.log(QStringLiteral("%1 chunk at cursor %2 ignored, holding %3 bytes")
                      .arg(peer_)
                      .arg(cursor)
                      .arg(tx.held));
    }
    const auto& close_at = faults_.close_after_chunk;
    // The chunk has been taken by now but its acknowledgement is never queued, so the client
    // cannot tell whether it arrived.
    if (close_at && close_at->matches(chunks_taken_, chunk_in_opcode, tx.opcode)) {
        give_up(QStringLiteral("fault: closing the stream after chunk %1").arg(close_at->index));
        return;
    }
    if (next_answer_hits(faults_.early_pull_answer, tx.opcode)) {
        unit_.log(QStringLiteral("%1 fault: early pull answer").arg(peer_));
        // The totals match the short text, so it looks like a whole reply. tx.reply stays unset,
        // and further pushes are still accepted.
        auto pkt = data_answer(tx.opcode, tx.tid, PULL_ACK, 0, EARLY_REPLY);
        pkt->business_hdr().setfield("total_size", EARLY_REPLY.size());
        pkt->business_hdr().setfield("total_checksum", qrxv2::crc32(EARLY_REPLY));
        send_data_answer(*pkt, tx.opcode);
        return;
    }
    // Acknowledges the total held, not the chunk's own cursor. Holding 1000 bytes, a chunk of 500
    // at cursor 1000 is answered with 1500; the same chunk sent again is ignored and again
    // answered with 1500.
    auto pkt = data_answer(tx.opcode, tx.tid, PUSH_ACK, uint32_t(tx.held));
    send_data_answer(*pkt, tx.opcode);
    const auto& hold_at = faults_.hold_after_chunk;
    // The answer just made is the last in the queue, unless a silence fault kept it out; back() on
    // an empty queue would be undefined. Only the path is noted here, so feed() itself does not
    // wait.
    if (hold_at && hold_at->matches(chunks_taken_, chunk_in_opcode, tx.opcode) &&
        !answers_.empty()) {
        answers_.back().hold_until = unit_.settings().state_dir + QStringLiteral("/release");
        unit_.log(QStringLiteral("%1 fault: holding the answer to chunk %2 until %3 exists")
                      .arg(peer_)
                      .arg(chunk_in_opcode)
                      .arg(answers_.back().hold_until));
    }
}

// Serves the slice of the reply that starts at the cursor. finish() runs on the first pull only;
// repeated pulls read the stored reply, so a slice can be fetched again.
void ManagementService::on_pull(Transaction& tx, uint32_t cursor) {
    if (!tx.reply) {
        tx.reply = tx.handler->finish();
        if (tx.opcode == uint16_t(qrx::PROTO_OPCODE::TOKEN_NEW) && !tx.reply->business_error) {
            unit_.log(QStringLiteral("%1 token issued").arg(peer_));
        }
    }
    const HandlerReply& reply = *tx.reply;
    if (reply.business_error) {
        tx.complete = true;
        send_error(tx.opcode, tx.tid, 0, reply.business_error);
        return;
    }
    // A cursor equal to the size is allowed and yields an empty last slice, which is also how an
    // empty reply is served. For a body of 300 bytes, 300 passes and 301 is refused.
    if (cursor > uint32_t(reply.body.size())) {
        send_error(tx.opcode, tx.tid, 0, codes::BIZ_BAD_CURSOR);
        return;
    }
    // This packet is built only to learn how much payload fits for the opcode.
    const qint64 capacity = qrxv2::make_qrx_packet(tx.opcode)->payload_capacity();
    const QByteArray chunk = reply.body.mid(int(cursor), int(capacity));
    auto pkt = data_answer(tx.opcode, tx.tid, PULL_ACK, cursor, chunk);
    pkt->business_hdr().setfield("total_size", reply.body.size());
    pkt->business_hdr().setfield("total_checksum", qrxv2::crc32(reply.body));
    // With 1000 bytes to a packet, a body of 2500 goes out at cursors 0, 1000 and 2000; the third
    // is the last, as 2000 + 500 reaches 2500.
    const bool last = qint64(cursor) + chunk.size() >= reply.body.size();
    // Must come before tx.complete is updated, or it would never be true. It keeps a repeated pull
    // of the last slice from asking for a second reboot.
    const bool reboot = last && reply.reboot_after && !tx.complete;
    tx.complete = tx.complete || last;
    send_data_answer(*pkt, tx.opcode, reboot);
}

// Only marks the stream and logs. Answers already queued, such as the error for a bad length, can
// still be fetched, and the transaction lives until stream_ended().
void ManagementService::give_up(const QString& why) {
    closing_ = true;
    unit_.log(QStringLiteral("%1 closing the management stream: %2").arg(peer_, why));
}

// Control answers are not numbered, so an association or HELLO does not shift the data answers
// that faults select; nor are they delayed.
void ManagementService::send_control(CTRL_CODE code, int reason) {
    if (faults_.silent || silenced_)
        return;
    QRXPacket pkt;
    pkt.prepare_ctrl_request(code, reason);
    answers_.push_back({pkt.wire_bytes(), {}, false, {}, {}});
}

// Fills in the headers but not the checksum, which send_data_answer() adds once the faults have
// changed the fields.
std::unique_ptr<QRXPacketBase> ManagementService::data_answer(uint16_t opcode, int tid, int flags,
                                                              uint32_t cursor,
                                                              const QByteArray& payload) {
    auto pkt = qrxv2::make_qrx_packet(opcode);
    pkt->prepare_ctrl_request(CTRL_CODE::DATA);
    auto& mgmt = pkt->mgmt_hdr();
    auto& biz = pkt->business_hdr();
    pkt->payload().write(0, payload.size(), payload);
    mgmt.setfield("payload_size", biz.size() + payload.size());
    biz.setfield("type", qrx::BUSINESS_TYPE);
    biz.setfield("ver", qrx::BUSINESS_VERSION);
    biz.setfield("opcode", opcode);
    biz.setfield("flags", flags);
    biz.setfield("tid", tid);
    biz.setfield("cursor", cursor);
    return pkt;
}

// Callers set one of the two codes and leave the other 0. An error is numbered like other data
// answers, so faults can select it as well.
void ManagementService::send_error(uint16_t opcode, int tid, int management_code,
                                   int business_code) {
    auto pkt = data_answer(opcode, tid, PUSH_ACK, 0);
    pkt->mgmt_hdr().setfield("errcode", management_code);
    pkt->business_hdr().setfield("errcode", business_code);
    send_data_answer(*pkt, opcode);
}

// Looks at the answer about to be made, hence the + 1, and is right only before send_data_answer()
// raises the counters. For answer 2 of opcode 50183, two answers of another opcode followed by one
// of 50183 give a per-opcode count of 1: no match; the next answer of 50183 matches.
bool ManagementService::next_answer_hits(const std::optional<PacketSelector>& at,
                                         uint16_t opcode) const {
    if (!at)
        return false;
    const auto it = answers_per_opcode_.find(opcode);
    const int in_opcode = (it == answers_per_opcode_.end() ? 0 : it->second) + 1;
    return at->matches(answers_sent_ + 1, in_opcode, opcode);
}

// Applies the faults in a fixed order: fields first, then the checksum over them, then the wrong
// checksum. The selectors are all tested before the counters move, so several faults can hit the
// same answer.
void ManagementService::send_data_answer(QRXPacketBase& pkt, uint16_t opcode, bool reboot_after) {
    const UnitFaults& faults = faults_;
    auto hits = [&](const std::optional<PacketSelector>& at) {
        return next_answer_hits(at, opcode);
    };
    auto hits_fault = [&](const std::optional<AnswerFault>& f) {
        return f && next_answer_hits(f->at, opcode);
    };
    auto& mgmt = pkt.mgmt_hdr();
    auto& biz = pkt.business_hdr();
    QStringList bent;
    // Stays set for the rest of the stream and stops control answers too.
    if (hits(faults.silent_from))
        silenced_ = true;
    if (hits(faults.wrong_ack_cursor)) {
        // Widened and masked so that 0xFFFFFFFF wraps to 0; the tid below wraps from 65535 to 0 in
        // the same way.
        biz.setfield("cursor", (qint64(biz.getfield("cursor")) + 1) & 0xFFFFFFFF);
        bent << QStringLiteral("wrong cursor");
    }
    if (hits(faults.wrong_tid)) {
        biz.setfield("tid", (biz.getfield("tid") + 1) & 0xFFFF);
        bent << QStringLiteral("wrong tid");
    }
    if (hits_fault(faults.unknown_business_flags)) {
        biz.setfield("flags", faults.unknown_business_flags->value);
        bent << QStringLiteral("unknown business flags");
    }
    if (hits_fault(faults.business_error)) {
        biz.setfield("errcode", faults.business_error->value);
        bent << QStringLiteral("business error %1").arg(faults.business_error->value);
    }
    if (hits_fault(faults.management_error)) {
        mgmt.setfield("errcode", faults.management_error->value);
        bent << QStringLiteral("management error %1").arg(faults.management_error->value);
    }
    // Computed after the changes above, so a bent answer still carries a matching checksum and the
    // client meets the intended fault, not a checksum error.
    pkt.prepare_checksum();
    if (hits(faults.wrong_checksum)) {
        // Flipping every bit guarantees a value different from the right one.
        mgmt.setfield("checksum", mgmt.getfield("checksum") ^ 0xFFFFFFFFu);
        bent << QStringLiteral("wrong checksum");
    }

    // Suppressed answers are counted as well, so the logged number is the answer's place in the
    // connection.
    ++answers_sent_;
    ++answers_per_opcode_[opcode];
    if (faults.silent || silenced_) {
        unit_.log(QStringLiteral("%1 fault: answer %2 not sent").arg(peer_).arg(answers_sent_));
        return;
    }
    if (!bent.isEmpty()) {
        unit_.log(QStringLiteral("%1 fault: answer %2 with %3")
                      .arg(peer_)
                      .arg(answers_sent_)
                      .arg(bent.join(QStringLiteral(", "))));
    }
    // The upload's answer (its reply, however it began) may be dripped.
    const bool upload_reply = opcode == qrx::OPCODE_FORCE_UPGRADE &&
                              biz.getfield("flags") == uint32_t(PULL_ACK) &&
                              mgmt.getfield("errcode") == 0 && biz.getfield("errcode") == 0;
    // Judged by opcode alone, so the token transaction's push acknowledgements and errors drip
    // too. The upload test above reads the fields after the faults, so an upload reply given an
    // error code goes out whole.
    const bool token_reply = opcode == uint32_t(qrx::PROTO_OPCODE::TOKEN_NEW);
    const auto drip = upload_reply  ? faults.upload_answer_drip
                      : token_reply ? faults.token_answer_drip
                                    : std::chrono::milliseconds(0);
    if (drip.count() > 0 && !dripping_logged_) {
        dripping_logged_ = true;
        unit_.log(QStringLiteral("%1 fault: %2 answer dripped, one byte every %3 ms")
                      .arg(peer_, upload_reply ? QStringLiteral("upload") : QStringLiteral("token"))
                      .arg(drip.count()));
    }
    // Delay, drip and reboot travel with the answer for its sender to carry out. A suppressed
    // answer returned earlier, so its reboot request is not passed on.
    answers_.push_back({pkt.wire_bytes(), faults.answer_delay, reboot_after, drip, {}});
}

}  // namespace unitsim
