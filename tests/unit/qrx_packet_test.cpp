// The management packet: layout, sizes on the wire, the checksum rule, the three classes.
#include "qrx_tools/qrxv2/proto/qrx/packet.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <QByteArray>

#include <functional>
#include <memory>
#include <string>

using namespace qrxv2;
using qrx::CTRL_CODE;

namespace {

// Fills a data packet as a push would: every header field set, the payload copied in.
void fill_data(QRXPacketBase& p, const QByteArray& payload) {
    // The DATA code makes size() follow payload_size; under another control code the packet counts
    // as its four control bytes.
    p.prepare_ctrl_request(CTRL_CODE::DATA);
    // payload_size counts the 20-byte business header too, so a payload of 100 bytes is announced
    // as 120.
    p.mgmt_hdr().setfield("payload_size", qrx::BUSINESS_HDR_SIZE + payload.size());
    p.business_hdr().setfield("type", qrx::BUSINESS_TYPE);
    p.business_hdr().setfield("ver", qrx::BUSINESS_VERSION);
    p.business_hdr().setfield("opcode", 0xC407);
    p.business_hdr().setfield("flags", int(qrx::BUSINESS_FLAGS::PUSH));
    p.business_hdr().setfield("tid", 0x0102);
    p.business_hdr().setfield("total_checksum", 0xDEADBEEF);
    p.business_hdr().setfield("total_size", 70000);
    p.business_hdr().setfield("cursor", 8156);
    p.payload().sub(0, payload.size()).write(0, std::nullopt, payload);
}

// Neighbouring bytes differ by 7 (3, 10, 17 and so on), so a payload copied to a shifted position
// does not compare equal.
QByteArray pattern(int n) {
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i) b[i] = char(i * 7 + 3);
    return b;
}

// The CRC computed independently of the packet code: zlib over the bytes with the magic value
// written big-endian at offset 12.
uint32_t reference_checksum(QByteArray wire) {
    // The shifts run 24, 16, 8, 0, which puts the most significant byte at offset 12. The array
    // was passed by value, so the caller's packet keeps its own checksum.
    for (int i = 0; i < 4; ++i) wire[12 + i] = char((MAGIC_CHECKSUM >> (24 - 8 * i)) & 0xFF);
    return uint32_t(
        ::crc32(0, reinterpret_cast<const Bytef*>(wire.constData()), uInt(wire.size())));
}

struct ClassCase {
    const char* name;
    // A factory instead of a ready packet: tests write into the buffer, and each needs one that
    // still holds its defaults.
    std::function<std::unique_ptr<QRXPacketBase>()> make;
    qint64 max_size;
};

const ClassCase CLASSES[] = {
    {"QRXPacket", [] { return std::make_unique<QRXPacket>(); }, 1024},
    {"QRXPacket_400F", [] { return std::make_unique<QRXPacket_400F>(); }, 8192},
    {"QRXPacket_C407", [] { return std::make_unique<QRXPacket_C407>(); }, 8192},
};

}  // namespace

// The parts lie back to back: 4 bytes of control header, 12 of management header and 20 of
// business header, which puts the payload at 36.
TEST(QrxPacket, LayoutFollowsTheDescriptors) {
    QRXPacket p;
    EXPECT_EQ(p.ctrl_hdr().offset(), 0);
    EXPECT_EQ(p.mgmt_hdr().offset(), 4);
    EXPECT_EQ(p.business_hdr().offset(), 16);
    EXPECT_EQ(p.payload().start(), 36);
    // Absolute offsets of a few fields, as the wire format fixes them.
    EXPECT_EQ(p.mgmt_hdr().offset() + p.mgmt_hdr().offset_of("checksum"), 12);
    // Field offsets count from the start of their own header, so tid at 6 in the business header
    // is byte 16 + 6 = 22 of the packet.
    EXPECT_EQ(p.business_hdr().offset() + p.business_hdr().offset_of("tid"), 22);
    EXPECT_EQ(p.business_hdr().offset() + p.business_hdr().offset_of("cursor"), 32);
}

TEST(QrxPacket, EveryClassHasItsCapacityAndAFreshBufferOfDefaults) {
    for (const auto& c : CLASSES) {
        SCOPED_TRACE(c.name);
        auto p = c.make();
        EXPECT_EQ(p->max_packet_size(), c.max_size);
        EXPECT_EQ(p->payload_capacity(), c.max_size - 36);
        // A fresh buffer is zero except for the major and minor version, both 1, in the first two
        // bytes.
        QByteArray expected(int(c.max_size), '\0');
        expected[0] = 1;
        expected[1] = 1;
        EXPECT_EQ(p->mem().tobytes(), expected);
    }
}

TEST(QrxPacket, TheOpcodePicksTheClass) {
    struct Row {
        uint32_t opcode;
        qint64 max_size;
    };
    // 0x400E and 0xC408 are direct neighbours of the two large opcodes and still get the small
    // class, so the choice is by exact value and not by range.
    const Row rows[] = {{0x400F, 8192}, {0xC407, 8192}, {1, 1024},
                        {2, 1024},      {0x400E, 1024}, {0xC408, 1024}};
    for (const auto& r : rows) {
        auto p = make_qrx_packet(r.opcode);
        EXPECT_EQ(p->max_packet_size(), r.max_size) << std::hex << r.opcode;
    }
    // The temporary packet lives until the end of the full expression, so the cast pointer is
    // still valid when it is compared with null.
    EXPECT_NE(dynamic_cast<QRXPacket_400F*>(make_qrx_packet(0x400F).get()), nullptr);
    EXPECT_NE(dynamic_cast<QRXPacket_C407*>(make_qrx_packet(0xC407).get()), nullptr);
}

TEST(QrxPacket, ControlPacketIsFourBytesWhateverTheBufferHolds) {
    struct Row {
        CTRL_CODE cc;
        const char* wire;
    };
    // The four bytes are major version, minor version, control code and reason.
    const Row rows[] = {{CTRL_CODE::ASSOC_REQ, "01010100"},
                        {CTRL_CODE::ASSOC_ACC, "01010200"},
                        {CTRL_CODE::HELLO, "01010400"},
                        {CTRL_CODE::BYE, "01010600"}};
    for (const auto& r : rows) {
        QRXPacket p;
        fill_data(p, pattern(100));  // leftovers of an earlier data packet
        // The 120 that fill_data put into payload_size must no longer count towards size() once
        // the control code is not DATA.
        p.prepare_ctrl_request(r.cc);
        EXPECT_EQ(p.size(), 4) << r.wire;
        EXPECT_EQ(p.wire_bytes().toHex(), QByteArray(r.wire));
    }
}

TEST(QrxPacket, PrepareCtrlRequestKeepsTheReceivedVersionBytes) {
    QRXPacket p;
    p.ctrl_hdr().setfield("major_ver", 7);
    p.ctrl_hdr().setfield("minor_ver", 9);
    // The code and the reason are written and the version bytes stay as they were. Without a
    // second argument, as in the rows above, the reason is 0.
    p.prepare_ctrl_request(CTRL_CODE::ASSOC_ACC, 3);
    EXPECT_EQ(p.wire_bytes().toHex(), QByteArray("07090203"));
}

TEST(QrxPacket, DataPacketSizes) {
    struct Row {
        const char* name;
        int payload;
        qint64 wire_size;
        uint32_t payload_size_field;
    };
    // The wire size is the payload plus 36 and the field is the payload plus 20. A payload of 988
    // fills the small class: 988 + 36 = 1024.
    const Row rows[] = {
        {"empty", 0, 36, 20}, {"one byte", 1, 37, 21}, {"full small", 988, 1024, 1008}};
    for (const auto& r : rows) {
        QRXPacket p;
        fill_data(p, pattern(r.payload));
        EXPECT_EQ(p.size(), r.wire_size) << r.name;
        EXPECT_EQ(p.mgmt_hdr().getfield("payload_size"), r.payload_size_field) << r.name;
        EXPECT_EQ(p.payload_size(), r.payload) << r.name;
    }
    for (const auto& c : CLASSES) {
        auto p = c.make();
        fill_data(*p, pattern(int(p->payload_capacity())));
        EXPECT_EQ(p->size(), c.max_size) << c.name;
        // The field leaves out the 16 bytes before the business header: 1024 - 16 = 1008 and 8192
        // - 16 = 8176.
        EXPECT_EQ(p->mgmt_hdr().getfield("payload_size"), uint32_t(c.max_size - 16)) << c.name;
    }
}

TEST(QrxPacket, ChecksumCoversTheWireBytesWithTheMagicInItsField) {
    QRXPacket p;
    fill_data(p, pattern(300));
    // A value that is neither zero nor the right checksum, so a calculation that forgot to restore
    // the field would change the buffer compared below.
    p.mgmt_hdr().setfield("checksum", 0x12345678);
    const QByteArray before = p.mem().tobytes();
    const uint32_t crc = p.calc_checksum(p.size());
    EXPECT_EQ(p.mem().tobytes(), before);  // the field keeps its value
    EXPECT_EQ(crc, reference_checksum(p.wire_bytes()));

    // Two packets that differ only in the checksum field agree.
    QRXPacket q;
    fill_data(q, pattern(300));
    q.mgmt_hdr().setfield("checksum", 0);
    EXPECT_EQ(q.calc_checksum(q.size()), crc);

    // This has to come after the other fields are filled in, since a later change to a covered
    // byte would make the stored checksum stale.
    p.prepare_checksum();
    EXPECT_EQ(p.mgmt_hdr().getfield("checksum"), crc);
    // The receiver checks the span 16 + payload_size: the same bytes.
    EXPECT_EQ(p.calc_checksum(16 + p.mgmt_hdr().getfield("payload_size")), crc);
}

TEST(QrxPacket, TheThreeClassesProduceIdenticalPackets) {
    // 988 bytes is the most the smallest class holds, so one payload fits all three. The unused
    // rest of the larger buffers must reach neither the wire bytes nor the checksum.
    const QByteArray payload = pattern(988);
    QByteArray first;
    for (const auto& c : CLASSES) {
        auto p = c.make();
        fill_data(*p, payload);
        p->prepare_checksum();
        if (first.isEmpty())
            first = p->wire_bytes();
        EXPECT_EQ(p->wire_bytes(), first) << c.name;
    }
}
