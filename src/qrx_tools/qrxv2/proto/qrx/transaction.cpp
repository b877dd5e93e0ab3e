#include "qrx_tools/qrxv2/proto/qrx/transaction.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/error/errors.h"
#include "qrx_tools/qrxv2/proto/qrx/client.h"
#include "qrx_tools/qrxv2/proto/qrx/constants.h"

#include <algorithm>

namespace qrxv2 {

using qrx::BUSINESS_FLAGS;
using qrx::CTRL_CODE;

QRXTransaction::QRXTransaction(QRXClient& client, qint64 tid, uint32_t opcode)
    : Transaction(opcode), client_(client), tid_(tid) {}

// The buffer may still hold the last answer, so the management and business fields are written
// anew, apart from the management checksum. That one is left to the callers, which still change
// flags and cursor afterwards. A pull passes length 0, giving a payload_size of 20.
void QRXTransaction::prepare_general_request(QRXPacketBase& pkt, qint64 length) {
    pkt.prepare_ctrl_request(CTRL_CODE::DATA);
    Header& mgmt = pkt.mgmt_hdr();
    mgmt.setfield("payload_size", qrx::BUSINESS_HDR_SIZE + length);
    mgmt.setfield("flags", 0);
    mgmt.setfield("errcode", 0);
    mgmt.setfield("sn", 0);
    Header& business = pkt.business_hdr();
    business.setfield("type", qrx::BUSINESS_TYPE);
    business.setfield("ver", qrx::BUSINESS_VERSION);
    business.setfield("opcode", opcode());
    business.setfield("flags", int(BUSINESS_FLAGS::PUSH));
    business.setfield("errcode", 0);
    business.setfield("tid", tid_);
    business.setfield("total_checksum", 0);
    business.setfield("total_size", 0);
    business.setfield("cursor", 0);
}

void QRXTransaction::prepare_request(QRXPacketBase& pkt, qint64 start, qint64 length) {
    prepare_payload(pkt, start, length);
    prepare_general_request(pkt, length);
    Header& business = pkt.business_hdr();
    business.setfield("flags", int(BUSINESS_FLAGS::PUSH));
    // Each chunk repeats the size and checksum of the whole input; the cursor alone tells where
    // the chunk belongs.
    business.setfield("total_size", insize());
    business.setfield("total_checksum", inchecksum_);
    business.setfield("cursor", start);
    // Comes last, as the checksum is computed over the finished packet.
    pkt.prepare_checksum();
}

void QRXTransaction::prepare_pull_request(QRXPacketBase& pkt) {
    prepare_general_request(pkt, 0);
    Header& business = pkt.business_hdr();
    business.setfield("flags", int(BUSINESS_FLAGS::PULL));
    // The number of bytes received so far is the offset of the piece wanted next; it is 0 for the
    // first pull.
    business.setfield("cursor", recved_);
    pkt.prepare_checksum();
}

// Tells the two valid answers apart: true for PUSH with ACK (2 | 1 = 3), a chunk acknowledged, and
// false for PULL with ACK (4 | 1 = 5), a piece of the reply. Other flag values throw.
bool QRXTransaction::check_packet(const QRXPacketBase& pkt) const {
    if (!pkt.is_data()) {
        throw CtrlCodeMismatchError(int(CTRL_CODE::DATA), pkt.ctrl_code(),
                                    int(pkt.ctrl_hdr().getfield("reason")));
    }
    const Header& business = pkt.business_hdr();
    if (const qint64 tid = business.getfield("tid"); tid != tid_) {
        throw CorruptedPacketError(
            QStringLiteral("Transaction ID mismatched. %1 != %2").arg(tid_).arg(tid));
    }
    const uint32_t flags = business.getfield("flags");
    if (flags == uint32_t(BUSINESS_FLAGS::PUSH | BUSINESS_FLAGS::ACK))
        return true;
    if (flags == uint32_t(BUSINESS_FLAGS::PULL | BUSINESS_FLAGS::ACK))
        return false;
    throw CorruptedPacketError(
        QStringLiteral("Business flags %1 unrecognized").arg(hex_upper(flags, 2)));
}

void QRXTransaction::pull(QRXPacketBase& pkt) {
    prepare_pull_request(pkt);
    if (answer_deadline_ && std::chrono::steady_clock::now() >= *answer_deadline_)
        throw compat::TimeoutError(answer_deadline_message_);
    client_.send(pkt);
    receive(pkt);
    if (check_packet(pkt))
        throw CorruptedPacketError(QStringLiteral("Business flags should be PULL"));
}

std::optional<QByteArray> QRXTransaction::sendrecv(const std::optional<QByteArray>& inbytes,
                                                   const std::optional<QString>& infile,
                                                   const std::optional<QString>& outfile,
                                                   bool push) {
    open_input(inbytes, infile);
    return exchange(outfile, push);
}

std::optional<QByteArray> QRXTransaction::sendrecv(std::shared_ptr<const InputSource> source,
                                                   const std::optional<QString>& outfile) {
    open_input(std::move(source));
    return exchange(outfile, true);
}

std::optional<QByteArray> QRXTransaction::exchange(const std::optional<QString>& outfile,
                                                   bool push) {
    const auto pkt = make_qrx_packet(opcode());
    inchecksum_ = calc_input_checksum();
    open_output(outfile);

    // The short requests; the transfers (the upload, 0x400F) have their own bounds.
    if (opcode() != qrx::OPCODE_FORCE_UPGRADE && opcode() != qrx::OPCODE_400F)
        bound_request();
    const bool reply_begun = push && push_all(*pkt);
    if (opcode() == qrx::OPCODE_FORCE_UPGRADE)
        bound_upload_answer();
    pull_all(*pkt, reply_begun);

    const uint32_t computed = calc_output_checksum();
    if (computed != outchecksum_) {
        throw ChecksumError(QStringLiteral("transaction payload"), outchecksum_, computed);
    }
    finalize_input();
    return finalize_output();
}

bool QRXTransaction::push_all(QRXPacketBase& pkt) {
    const qint64 capacity = pkt.payload_capacity();
    sent_ = 0;
    for (;;) {
        const qint64 chunk = std::min(capacity, insize() - sent_);
        prepare_request(pkt, sent_, chunk);
        if (answer_deadline_ && std::chrono::steady_clock::now() >= *answer_deadline_)
            throw compat::TimeoutError(answer_deadline_message_);
        client_.send(pkt);
        receive(pkt);
        if (check_packet(pkt)) {
            const qint64 cursor = pkt.business_hdr().getfield("cursor");
            if (cursor != sent_ + chunk) {
                throw CorruptedPacketError(QStringLiteral("Sent %1 but server received %2")
                                               .arg(sent_ + chunk)
                                               .arg(cursor));
            }
            sent_ = cursor;
            if (progress_)
                progress_(sent_, insize());
            if (sent_ >= insize())
                return false;
        } else {
            // The unit answered at once: allowed only to the last chunk.
            if (sent_ + chunk < insize()) {
                throw CorruptedPacketError(
                    QStringLiteral("Server replied before receiving all data"));
            }
            sent_ = insize();
            if (progress_)
                progress_(sent_, insize());
            return true;
        }
    }
}

void QRXTransaction::pull_all(QRXPacketBase& pkt, bool first_packet_held) {
    recved_ = 0;
    if (!first_packet_held)
        pull(pkt);
    // Refers to the header inside `pkt`, so in the loop it shows the fields of the packet pulled
    // last.
    const Header& business = pkt.business_hdr();
    // Only the first packet of the reply announces its length and CRC.
    outsize_ = business.getfield("total_size");
    outchecksum_ = business.getfield("total_checksum");
    if (outsize_ == 0)
        throw TransactionError(tid_, QStringLiteral("size is 0"));
    // Applies to replies kept in memory; one written to a file may be longer. The announced size
    // is tested before any payload is stored.
    if (output_in_memory() && outsize_ > MAX_REPLY_IN_MEMORY) {
        throw TransactionError(tid_,
                               QStringLiteral("reply of %1 bytes exceeds the %2 held in memory")
                                   .arg(outsize_)
                                   .arg(MAX_REPLY_IN_MEMORY));
    }
    check_answer_size(outsize_);
    for (;;) {
        const qint64 length = pkt.payload_size();
        if (length == 0)
            throw CorruptedPacketError(QStringLiteral("Payload size is 0"));
        const qint64 cursor = business.getfield("cursor");
        // Pieces must join without gap or overlap. For a reply of 2500 bytes in packets of 1000,
        // the cursors must be 0, 1000 and 2000.
        if (cursor != recved_) {
            throw CorruptedPacketError(
                QStringLiteral("Transaction cursor mismatched. %1 != %2").arg(recved_).arg(cursor));
        }
        recved_ += length;
        check_answer_size(recved_);  // a last packet may hold more than was announced
        dump_payload(pkt, cursor, length);
        if (recved_ >= outsize_)
            return;
        pull(pkt);
    }
}

void QRXTransaction::receive(QRXPacketBase& pkt) {
    if (answer_deadline_) {
        client_.recv(pkt, ReceiveDeadline{*answer_deadline_, answer_deadline_message_});
    } else {
        client_.recv(pkt);
    }
}

void QRXTransaction::bound_request() {
    const UploadAnswerBounds& bounds = client_.request_bounds();
    answer_limit_ = bounds.max_size;
    answer_of_ = QStringLiteral("request 0x%1").arg(hex_upper(opcode(), 4));
    answer_deadline_ = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(bounds.deadline_seconds));
    answer_deadline_message_ =
        QStringLiteral("the unit at %1 did not complete its answer to %2 within %3 s")
            .arg(client_.unit_address(), answer_of_, QString::number(bounds.deadline_seconds))
            .toStdString();
}

void QRXTransaction::bound_upload_answer() {
    const UploadAnswerBounds& bounds = client_.upload_answer_bounds();
    answer_limit_ = bounds.max_size;
    answer_of_ = QStringLiteral("the upload");
    answer_deadline_ = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(bounds.deadline_seconds));
    answer_deadline_message_ =
        QStringLiteral(
            "the unit at %1 did not complete its answer to the upload within %2 s "
            "of the image's last chunk")
            .arg(client_.unit_address(), QString::number(bounds.deadline_seconds))
            .toStdString();
}

void QRXTransaction::check_answer_size(qint64 size) const {
    if (answer_limit_ && size > *answer_limit_) {
        throw CorruptedPacketError(
            QStringLiteral("The answer of the unit at %1 to %2 is %3 bytes, more than "
                           "the %4 bytes allowed")
                .arg(client_.unit_address(), answer_of_)
                .arg(size)
                .arg(*answer_limit_));
    }
}

}  // namespace qrxv2
