#pragma once
// Reading management packets off a captured byte stream, by the wire format's own offsets
// (independent of the library's descriptors, so tests check the layout rather than restate it).
#include <QByteArray>
#include <QList>
#include <cstdint>

namespace test::wire {

// Offsets from the start of a packet.
inline constexpr int CTRL_CODE = 2;
inline constexpr int PAYLOAD_SIZE = 4;
inline constexpr int CHECKSUM = 12;
inline constexpr int OPCODE = 18;
inline constexpr int FLAGS = 20;
inline constexpr int TID = 22;
inline constexpr int TOTAL_CHECKSUM = 24;
inline constexpr int TOTAL_SIZE = 28;
inline constexpr int CURSOR = 32;
inline constexpr int PAYLOAD = 36;

inline uint32_t be(const QByteArray& p, int offset, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | uint8_t(p[offset + i]);
    return v;
}
inline uint32_t u8(const QByteArray& p, int offset) {
    return be(p, offset, 1);
}
inline uint32_t u16(const QByteArray& p, int offset) {
    return be(p, offset, 2);
}
inline uint32_t u32(const QByteArray& p, int offset) {
    return be(p, offset, 4);
}

// Cuts a stream into packets: 4 bytes for a control packet, 16 + payload_size for a data packet.
inline QList<QByteArray> split(const QByteArray& stream) {
    QList<QByteArray> packets;
    int pos = 0;
    while (pos + 4 <= stream.size()) {
        int size = 4;
        if (uint8_t(stream[pos + CTRL_CODE]) == 5)
            size = 16 + int(u16(stream, pos + PAYLOAD_SIZE));
        packets.append(stream.mid(pos, size));
        pos += size;
    }
    return packets;
}

inline QByteArray payload(const QByteArray& p) {
    return p.mid(PAYLOAD);
}

}  // namespace test::wire
