#pragma once
// The discovery packet: a 16-byte header and at most 1008 payload bytes, one per datagram.
#include "qrx_tools/qrxv2/proto/common/packet.h"

#include <QLatin1String>

#include <array>
#include <cstddef>

namespace qrxv2 {

namespace qsn {
inline constexpr int VERSION = 2;
inline constexpr quint16 LISTEN_PORT = 20002;
// The one query: "who is there?" (payload "[]"), answered by every unit with its discovery reply.
inline constexpr uint32_t OPCODE_DISCOVER = 1;
// A literal as QLatin1String in a constant expression: the constructor from a bare pointer counts
// with strlen, which not every compiler evaluates at compile time; a literal's size it knows.
template <std::size_t N>
constexpr QLatin1String latin1_literal(const char (&text)[N]) {
    return QLatin1String(text, int(N - 1));
}
// The "role" of a discovery reply: the main unit, or a satellite.
inline constexpr QLatin1String ROLE_MAIN_UNIT = latin1_literal("master");
inline constexpr QLatin1String ROLE_SATELLITE = latin1_literal("slave");
}  // namespace qsn

class QSNPacket : public Packet {
public:
    static constexpr qint64 MAX_PACKET_SIZE = 1024;
    static constexpr std::array<FieldSpec, 8> QSN_HDR_DESC{{
        {"version", 1},
        {"reserved", 1},
        {"opcode", 2},
        {"payload_size", 2},
        {"flags", 1},
        {"errcode", 1},
        {"sn", 4},
        {"checksum", 4},
    }};
    static constexpr std::array<HeaderSpec, 1> PROTO_DESC{{{"hdr", QSN_HDR_DESC}}};

    QSNPacket();

    Header& hdr() { return hdr_; }
    const Header& hdr() const { return hdr_; }

    qint64 size() const override;
    qint64 payload_size() const override;
    void set_default() override;
    uint32_t calc_checksum(qint64 size) override;
    void prepare_checksum() override;

private:
    Header& hdr_;
};

}  // namespace qrxv2
