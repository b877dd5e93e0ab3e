/*
 * Turns a client's byte stream into the answers of a unit. on_bytes collects input until a whole
 * packet is there, then sends it to answer_control or answer_data by its control code. Pushed
 * chunks add up per tid in record_, and once the announced size is reached the reply is built and
 * kept in replies_, from which pulls cut pieces by cursor. Each data answer leaves through finish,
 * where the test's hooks can alter or suppress it.
 */
#include "support/qrx_unit_model.h"

#include "qrx_tools/qrxv2/proto/common/crc32.h"

#include <QString>
#include <memory>

namespace test {

using namespace qrxv2;
using qrx::BUSINESS_FLAGS;
using qrx::CTRL_CODE;

QrxUnitModel::QrxUnitModel(QrxUnitBehaviour behaviour, bool keep_wire)
    : behaviour_(std::move(behaviour)), keep_wire_(keep_wire) {}

// Builds the reply used when the behaviour has no reply hook. The verification text repeats
// request.data, so its token part is empty when keep_request is off, while the JSON text relies on
// the running count and CRC and works either way.
QByteArray QrxUnitModel::default_reply(uint32_t opcode, const QrxRequestSeen& request,
                                       const QByteArray& token) {
    if (opcode == uint32_t(qrx::PROTO_OPCODE::TOKEN_NEW))
        return token;
    if (opcode == uint32_t(qrx::PROTO_OPCODE::TOKEN_VER))
        return "verified:" + request.data;
    return QStringLiteral("{\"code\": 0, \"size\": %1, \"crc32\": %2}")
        .arg(request.received)
        .arg(request.crc)
        .toUtf8();
}

// Input may be cut anywhere: a partial packet stays in buffer_ for the next call, and several
// packets in one call have their answers joined in order of arrival.
QByteArray QrxUnitModel::on_bytes(const QByteArray& in) {
    if (keep_wire_)
        record_.wire_in += in;
    buffer_ += in;
    QByteArray out;
    for (;;) {
        if (buffer_.size() < qrx::CTRL_HDR_SIZE)
            break;
        const bool data = uint8_t(buffer_[2]) == uint8_t(CTRL_CODE::DATA);
        qint64 need = qrx::CTRL_HDR_SIZE;
        if (data) {
            // The size field lies past the control header, so a data packet is measured once its
            // first 16 bytes are there.
            if (buffer_.size() < 16)
                break;
            // Big-endian: bytes 0x01 0x04 give 260, so the packet takes 276 bytes. The business
            // header is counted in this size.
            const int payload_size = (uint8_t(buffer_[4]) << 8) | uint8_t(buffer_[5]);
            need = 16 + payload_size;
        }
        if (buffer_.size() < need)
            break;
        QRXPacket_C407 req;  // the largest class takes any request
        req.mem().write(0, need, buffer_.left(int(need)));
        buffer_.remove(0, int(need));
        out += data ? answer_data(req) : answer_control(req);
    }
    return out;
}

// Control answers bypass finish, so the edit and spoil hooks and silent_after do not touch them,
// nor do they advance the data answer count.
QByteArray QrxUnitModel::answer_control(const QRXPacketBase& req) {
    QRXPacket answer;
    switch (CTRL_CODE(req.ctrl_code())) {
        case CTRL_CODE::ASSOC_REQ:
            ++record_.assoc_req;
            answer.ctrl_hdr().setfield("major_ver", behaviour_.assoc_major);
            answer.ctrl_hdr().setfield("minor_ver", behaviour_.assoc_minor);
            answer.ctrl_hdr().setfield("ctrl_code", behaviour_.assoc_answer);
            answer.ctrl_hdr().setfield("reason", behaviour_.assoc_reason);
            return answer.wire_bytes();
        case CTRL_CODE::ASSOC_ACC:
            ++record_.assoc_acc;
            return {};
        case CTRL_CODE::HELLO:
            ++record_.hello;
            answer.prepare_ctrl_request(CTRL_CODE::HELLO);
            return answer.wire_bytes();
        case CTRL_CODE::BYE:
            ++record_.bye;
            return {};
        default:
            return {};
    }
}

// Puts into answer the part of the reply that starts at cursor, up to the packet's capacity. With
// a capacity of 1000 and a reply of 2500 bytes, cursor 2000 gives the last 500, and a cursor at or
// past the end gives an empty chunk. The reply for tid must exist already.
void QrxUnitModel::fill_reply_chunk(QRXPacketBase& answer, int tid, qint64 cursor) {
    const QByteArray& reply = replies_[tid];
    const QByteArray chunk = reply.mid(int(cursor), int(answer.payload_capacity()));
    answer.payload().write(0, chunk.size(), chunk);
    answer.mgmt_hdr().setfield("payload_size", qrx::BUSINESS_HDR_SIZE + chunk.size());
    answer.business_hdr().setfield("flags", BUSINESS_FLAGS::PULL | BUSINESS_FLAGS::ACK);
    // Size and checksum describe the whole reply, not this chunk, so they are the same in each
    // piece.
    answer.business_hdr().setfield("total_size", reply.size());
    answer.business_hdr().setfield("total_checksum", crc32(reply));
    answer.business_hdr().setfield("cursor", cursor);
}

void QrxUnitModel::make_reply(int tid, const QrxRequestSeen& seen) {
    replies_[tid] = behaviour_.reply ? behaviour_.reply(seen.opcode, seen)
                                     : default_reply(seen.opcode, seen, behaviour_.token);
}

QByteArray QrxUnitModel::answer_data(QRXPacketBase& req) {
    const Header& b = req.business_hdr();
    const uint32_t opcode = b.getfield("opcode");
    const int tid = int(b.getfield("tid"));
    QrxRequestSeen& seen = record_.requests[tid];
    seen.opcode = opcode;

    // The packet class is picked by opcode, which sets how much reply data fits in one answer.
    auto answer = make_qrx_packet(opcode);
    answer->prepare_ctrl_request(CTRL_CODE::DATA);
    answer->mgmt_hdr().setfield("payload_size", qrx::BUSINESS_HDR_SIZE);
    Header& a = answer->business_hdr();
    a.setfield("type", qrx::BUSINESS_TYPE);
    a.setfield("ver", qrx::BUSINESS_VERSION);
    a.setfield("opcode", opcode);
    a.setfield("tid", tid);

    // Compared for equality: a request with further flags beside PUSH is handled as a pull.
    if (b.getfield("flags") == uint32_t(BUSINESS_FLAGS::PUSH)) {
        ++seen.pushes;
        seen.announced_size = b.getfield("total_size");
        seen.announced_crc = b.getfield("total_checksum");
        const QByteArray chunk = req.payload().sub(0, req.payload_size()).tobytes();
        seen.received += chunk.size();
        // Continues from the CRC of the earlier chunks, so a large upload can be checked without
        // keeping its bytes.
        seen.crc = crc32(chunk, seen.crc);
        if (behaviour_.keep_request)
            seen.data += chunk;
        const bool complete = seen.received >= seen.announced_size;
        if (complete)
            make_reply(tid, seen);
        if (complete && behaviour_.early_reply) {
            fill_reply_chunk(*answer, tid, 0);
        } else {
            a.setfield("flags", BUSINESS_FLAGS::PUSH | BUSINESS_FLAGS::ACK);
            // The acknowledgement's cursor is the total held so far: after chunks of 1000 and 500
            // bytes it is 1500.
            a.setfield("cursor", seen.received);
        }
    } else {
        ++seen.pulls;
        // The reply is built once and then reused, so later pulls of the same tid cut from the
        // same bytes.
        if (!replies_.count(tid))
            make_reply(tid, seen);  // a pull with no push before it
        fill_reply_chunk(*answer, tid, b.getfield("cursor"));
    }
    return finish(*answer);
}

QByteArray QrxUnitModel::finish(QRXPacketBase& answer) {
    // Counted even when the answer is withheld. With silent_after 2, answers 0 and 1 go out and
    // those from 2 on do not; an empty result means nothing is sent.
    const int n = data_answers_++;
    if (behaviour_.silent_after >= 0 && n >= behaviour_.silent_after)
        return {};
    if (behaviour_.edit)
        behaviour_.edit(answer, n);
    // Sits between the hooks on purpose: a field changed by edit still gets a matching checksum,
    // while bytes changed by spoil do not.
    answer.prepare_checksum();
    QByteArray wire = answer.wire_bytes();
    if (behaviour_.spoil)
        behaviour_.spoil(wire, n);
    return wire;
}

// Errcodes and sizes are taken as given and not checked against each other, so a test can craft
// contradictory answers. The checksum comes last, once header fields and payload are in place.
QByteArray qrx_data_packet(const QrxDataFields& f) {
    QRXPacket_C407 p;
    p.prepare_ctrl_request(CTRL_CODE::DATA);
    p.mgmt_hdr().setfield("payload_size", qrx::BUSINESS_HDR_SIZE + f.payload.size());
    p.business_hdr().setfield("type", f.type);
    p.business_hdr().setfield("ver", f.ver);
    p.business_hdr().setfield("opcode", f.opcode);
    p.business_hdr().setfield("flags", f.flags);
    p.business_hdr().setfield("tid", f.tid);
    p.business_hdr().setfield("total_checksum", f.total_checksum);
    p.business_hdr().setfield("total_size", f.total_size);
    p.business_hdr().setfield("cursor", f.cursor);
    p.mgmt_hdr().setfield("errcode", f.mgmt_errcode);
    p.business_hdr().setfield("errcode", f.business_errcode);
    p.payload().write(0, f.payload.size(), f.payload);
    p.prepare_checksum();
    return p.wire_bytes();
}

}  // namespace test
