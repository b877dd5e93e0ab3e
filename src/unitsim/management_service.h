#pragma once
// The unit's management service for one connection, as a byte-stream state machine: the
// transport feeds it the bytes it receives and sends the answers it hands back. It knows nothing
// of SSH or sockets, so the same service sits behind the SSH channel and the plain TCP port, and
// tests drive it directly.
//
// The service answers ASSOC_REQ with ASSOC_ACC (versions 1.1) and HELLO with HELLO, takes the
// client's ASSOC_ACC and BYE silently, acknowledges every pushed chunk with the number of request
// bytes it holds, and answers every pull with the reply chunk at the requested cursor, the reply's
// total size and CRC-32. The faults of the unit's description bend these answers on purpose.
#include "request_handlers.h"
#include "simulated_unit.h"

#include "qrx_tools/qrxv2/proto/qrx/packet.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace unitsim {

// Bytes to send back, after a pause (the "slow" fault).
struct Answer {
    QByteArray bytes;
    std::chrono::milliseconds delay{0};
    bool reboot_after = false;  // the unit reboots once these bytes are out
    // Above 0: the bytes go out one at a time, this long apart (the "drip" fault).
    std::chrono::milliseconds drip{0};
    // Not empty: the bytes wait until this file exists (the "hold" fault).
    QString hold_until;
};

class ManagementService {
public:
    // `peer` names the client in log lines. The service counts as a connection of its own and
    // shows the faults of that connection, unless `faults` gives those of the connection it
    // serves (an SSH connection that counted itself).
    ManagementService(SimulatedUnit& unit, QString peer);
    ManagementService(SimulatedUnit& unit, QString peer, UnitFaults faults);
    ManagementService(const ManagementService&) = delete;
    ManagementService& operator=(const ManagementService&) = delete;
    ~ManagementService();

    // Takes received bytes in pieces of any size; whole packets are answered at once.
    void feed(const char* data, qint64 count);
    void feed(const QByteArray& bytes) { feed(bytes.constData(), bytes.size()); }
    // The answers made since the last call, in order.
    std::vector<Answer> take_answers();
    // The service has given up on the stream (a protocol violation, or a fault that closes it);
    // the transport closes it without sending anything more.
    bool wants_close() const { return closing_; }
    // The stream is gone, with or without BYE: an unfinished request is abandoned. Safe twice.
    void stream_ended();

private:
    struct Transaction {
        int tid = 0;
        uint16_t opcode = 0;
        std::unique_ptr<RequestHandler> handler;
        qint64 held = 0;  // request bytes taken, in order
        std::optional<HandlerReply> reply;
        bool complete = false;  // the reply's last chunk has been answered
    };

    bool take_packet();
    void on_control(int code);
    void on_data();
    void on_push(Transaction& tx, uint32_t cursor, const char* payload, qint64 count);
    void on_pull(Transaction& tx, uint32_t cursor);
    Transaction& transaction_for(int tid, uint16_t opcode, qint64 total_size, uint32_t total_crc);
    void give_up(const QString& why);

    // Answers. Every data answer passes through send_data_answer, which numbers it and applies
    // the faults aimed at that number.
    void send_control(qrxv2::qrx::CTRL_CODE code, int reason = 0);
    std::unique_ptr<qrxv2::QRXPacketBase> data_answer(uint16_t opcode, int tid, int flags,
                                                      uint32_t cursor,
                                                      const QByteArray& payload = {});
    void send_error(uint16_t opcode, int tid, int management_code, int business_code);
    void send_data_answer(qrxv2::QRXPacketBase& pkt, uint16_t opcode, bool reboot_after = false);
    bool next_answer_hits(const std::optional<PacketSelector>& at, uint16_t opcode) const;

    SimulatedUnit& unit_;
    UnitFaults faults_;
    QString peer_;
    SessionToken token_;
    QByteArray inbuf_;
    qrxv2::QRXPacket_C407 rx_;  // the largest packet: every request fits
    std::vector<Answer> answers_;
    std::unique_ptr<Transaction> tx_;

    bool associated_ = false;
    bool said_bye_ = false;
    bool closing_ = false;
    bool silenced_ = false;
    bool ended_ = false;
    bool dripping_logged_ = false;
    int answers_sent_ = 0;
    int chunks_taken_ = 0;
    std::map<uint16_t, int> answers_per_opcode_;
    std::map<uint16_t, int> chunks_per_opcode_;
};

}  // namespace unitsim
