#pragma once
// The unit's side of the management protocol as plain logic: bytes from the client in, answer
// bytes out. The scripted transport and the TCP test peer both run it; hooks let a test spoil
// answers to drive the client's failure paths.
#include "qrx_tools/qrxv2/proto/qrx/packet.h"

#include <QByteArray>
#include <cstdint>
#include <functional>
#include <map>

namespace test {

// One transaction as the unit saw it.
struct QrxRequestSeen {
    uint32_t opcode = 0;
    qint64 announced_size = 0;
    uint32_t announced_crc = 0;
    qint64 received = 0;  // request bytes held
    uint32_t crc = 0;     // CRC-32 of the bytes held, computed as they arrive
    QByteArray data;      // the bytes held, when the behaviour keeps them
    int pushes = 0;
    int pulls = 0;
};

struct QrxUnitBehaviour {
    // The reply to a complete request. By default: TOKEN_NEW gives `token`, TOKEN_VER gives
    // "verified:" + the token, anything else a JSON text naming the size and CRC-32 received.
    std::function<QByteArray(uint32_t opcode, const QrxRequestSeen& request)> reply{};
    QByteArray token = "tok-7f3a";
    // Answer the last push with the first packet of the reply instead of an acknowledgement.
    bool early_reply = false;
    // Keep the request bytes (tests of large uploads check only size and CRC).
    bool keep_request = true;
    // The answer to ASSOC_REQ: code, reason and version bytes.
    int assoc_answer = int(qrxv2::qrx::CTRL_CODE::ASSOC_ACC);
    int assoc_reason = 0;
    int assoc_major = qrxv2::qrx::MAJOR_VERSION;
    int assoc_minor = qrxv2::qrx::MINOR_VERSION;
    // The n-th data answer (from 0), before its checksum is computed.
    std::function<void(qrxv2::QRXPacketBase& answer, int n)> edit{};
    // The n-th data answer's bytes as they go out (after the checksum).
    std::function<void(QByteArray& wire, int n)> spoil{};
    // Data answers after this many are never sent (-1: always answer).
    int silent_after = -1;
};

struct QrxUnitRecord {
    QByteArray wire_in;  // every byte received, when kept
    int assoc_req = 0;
    int assoc_acc = 0;
    int hello = 0;
    int bye = 0;
    std::map<int, QrxRequestSeen> requests;  // by tid
};

class QrxUnitModel {
public:
    explicit QrxUnitModel(QrxUnitBehaviour behaviour = {}, bool keep_wire = true);

    // Takes bytes from the client and returns the answers to every packet now complete.
    QByteArray on_bytes(const QByteArray& in);
    const QrxUnitRecord& record() const { return record_; }
    // The bytes received that do not yet make a whole packet.
    qint64 pending() const { return buffer_.size(); }

    static QByteArray default_reply(uint32_t opcode, const QrxRequestSeen& request,
                                    const QByteArray& token);

private:
    QByteArray answer_control(const qrxv2::QRXPacketBase& req);
    QByteArray answer_data(qrxv2::QRXPacketBase& req);
    QByteArray finish(qrxv2::QRXPacketBase& answer);
    void make_reply(int tid, const QrxRequestSeen& seen);
    void fill_reply_chunk(qrxv2::QRXPacketBase& answer, int tid, qint64 cursor);

    QrxUnitBehaviour behaviour_;
    bool keep_wire_;
    QByteArray buffer_;
    QrxUnitRecord record_;
    std::map<int, QByteArray> replies_;  // by tid, once the request is complete
    int data_answers_ = 0;
};

// A data answer's bytes with every field given, and a correct checksum.
struct QrxDataFields {
    uint32_t opcode = 1;
    int flags = 0;
    int tid = 0;
    uint32_t total_checksum = 0;
    uint32_t total_size = 0;
    uint32_t cursor = 0;
    int mgmt_errcode = 0;
    int business_errcode = 0;
    int type = qrxv2::qrx::BUSINESS_TYPE;
    int ver = qrxv2::qrx::BUSINESS_VERSION;
    QByteArray payload{};
};
QByteArray qrx_data_packet(const QrxDataFields& f);

}  // namespace test
