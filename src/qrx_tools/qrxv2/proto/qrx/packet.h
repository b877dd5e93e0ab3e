#pragma once
// The management packet: a 4-byte control header in every packet; data packets add a 12-byte
// management header, a 20-byte business header and the payload. Three classes differ only in
// capacity, and the opcode of a transaction picks one (make_qrx_packet).
#include "qrx_tools/qrxv2/proto/common/packet.h"
#include "qrx_tools/qrxv2/proto/qrx/constants.h"

#include <array>
#include <cstdint>
#include <memory>

namespace qrxv2 {

namespace qrx {

inline constexpr std::array<FieldSpec, 4> CTRL_HDR_DESC{{
    {"major_ver", 1},
    {"minor_ver", 1},
    {"ctrl_code", 1},
    {"reason", 1},
}};
inline constexpr std::array<FieldSpec, 5> MGMT_HDR_DESC{{
    {"payload_size", 2},
    {"flags", 1},
    {"errcode", 1},
    {"sn", 4},
    {"checksum", 4},
}};
inline constexpr std::array<FieldSpec, 9> BUSINESS_HDR_DESC{{
    {"type", 1},
    {"ver", 1},
    {"opcode", 2},
    {"flags", 1},
    {"errcode", 1},
    {"tid", 2},
    {"total_checksum", 4},
    {"total_size", 4},
    {"cursor", 4},
}};
inline constexpr std::array<HeaderSpec, 3> PROTO_DESC{{
    {"ctrl_hdr", CTRL_HDR_DESC},
    {"mgmt_hdr", MGMT_HDR_DESC},
    {"business_hdr", BUSINESS_HDR_DESC},
}};

// Header sizes follow from the descriptors, so no offset is written down twice.
constexpr int desc_size(FieldDesc desc) {
    int n = 0;
    for (const auto& f : desc) n += f.width;
    return n;
}
inline constexpr int CTRL_HDR_SIZE = desc_size(CTRL_HDR_DESC);
inline constexpr int MGMT_HDR_SIZE = desc_size(MGMT_HDR_DESC);
inline constexpr int BUSINESS_HDR_SIZE = desc_size(BUSINESS_HDR_DESC);
inline constexpr int HEADERS_SIZE = CTRL_HDR_SIZE + MGMT_HDR_SIZE + BUSINESS_HDR_SIZE;

}  // namespace qrx

// What the three packet classes share: layout, defaults, sizes and the checksum rule.
class QRXPacketBase : public Packet {
public:
    Header& ctrl_hdr() { return ctrl_hdr_; }
    Header& mgmt_hdr() { return mgmt_hdr_; }
    Header& business_hdr() { return business_hdr_; }
    const Header& ctrl_hdr() const { return ctrl_hdr_; }
    const Header& mgmt_hdr() const { return mgmt_hdr_; }
    const Header& business_hdr() const { return business_hdr_; }

    int ctrl_code() const { return int(ctrl_hdr_.getfield("ctrl_code")); }
    bool is_data() const { return ctrl_code() == int(qrx::CTRL_CODE::DATA); }

    // 4 for a control packet; 16 + the management header's payload_size for a data packet.
    qint64 size() const override;
    // The payload proper: the management header's payload_size less the business header.
    qint64 payload_size() const override;
    void set_default() override;
    // Sets the control code and reason only; the version bytes keep what the buffer holds.
    void prepare_ctrl_request(qrx::CTRL_CODE cc, int reason = 0);
    uint32_t calc_checksum(qint64 size) override;
    void prepare_checksum() override;

    // The first size() bytes: what goes on the wire.
    QByteArray wire_bytes() const { return mem().sub(0, size()).tobytes(); }

protected:
    explicit QRXPacketBase(qint64 max_packet_size);

private:
    Header& ctrl_hdr_;
    Header& mgmt_hdr_;
    Header& business_hdr_;
};

// Session control packets and transactions with any opcode but the two below.
class QRXPacket final : public QRXPacketBase {
public:
    static constexpr qint64 MAX_PACKET_SIZE = 1024;
    QRXPacket() : QRXPacketBase(MAX_PACKET_SIZE) {}
};

// Transactions with opcode 0x400F.
class QRXPacket_400F final : public QRXPacketBase {
public:
    static constexpr qint64 MAX_PACKET_SIZE = 8192;
    QRXPacket_400F() : QRXPacketBase(MAX_PACKET_SIZE) {}
};

// Transactions with opcode 0xC407, the firmware upload.
class QRXPacket_C407 final : public QRXPacketBase {
public:
    static constexpr qint64 MAX_PACKET_SIZE = 8192;
    QRXPacket_C407() : QRXPacketBase(MAX_PACKET_SIZE) {}
};

// The packet class that a transaction with this opcode uses.
std::unique_ptr<QRXPacketBase> make_qrx_packet(uint32_t opcode);

}  // namespace qrxv2
