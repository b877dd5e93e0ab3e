// Field-described buffers, CRC-32, and the discovery packet layout.
#include "qrx_tools/qrxv2/proto/common/byteview.h"
#include "qrx_tools/qrxv2/proto/common/crc32.h"
#include "qrx_tools/qrxv2/proto/common/header.h"
#include "qrx_tools/qrxv2/proto/qsn/packet.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <QFile>

#include <array>
#include <stdexcept>

using namespace qrxv2;

namespace {

// Copies the first n bytes of the packet's memory, header included, so a later change to the
// packet does not alter the copy.
QByteArray bytes(const Packet& p, qint64 n) {
    return p.mem().sub(0, n).tobytes();
}

// Gives the exception's text, or a fixed marker when nothing was thrown, so that legal and illegal
// cases can share one table.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

// Each offset is the sum of the widths before it: 1+1+2+2+1+1 puts "g" at 8, and the eight widths
// add up to 16.
TEST(Header, DescriptorGivesOffsetsAndBigEndianFields) {
    constexpr std::array<FieldSpec, 8> desc{
        {{"a", 1}, {"b", 1}, {"c", 2}, {"d", 2}, {"e", 1}, {"f", 1}, {"g", 4}, {"h", 4}}};
    Header h(desc);
    EXPECT_EQ(h.size(), 16);
    const std::array<int, 8> offsets{0, 1, 2, 4, 6, 7, 8, 12};
    for (size_t i = 0; i < desc.size(); ++i)
        EXPECT_EQ(h.offset_of(desc[i].name), offsets[i]) << desc[i].name;

    uint8_t buf[16] = {};
    h.set_memory(ByteView(buf, 16));
    // "c" starts at offset 2, so its high byte 0x12 lands in buf[2] and 0x34 in buf[3].
    h.setfield("c", 0x1234);
    h.setfield("g", 1);
    EXPECT_EQ(buf[2], 0x12);
    EXPECT_EQ(buf[3], 0x34);
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(buf + 8), 4), QByteArray::fromHex("00000001"));
    EXPECT_EQ(h.getfield("c"), 0x1234u);

    // Out of range: nothing is written.
    EXPECT_THROW(h.setfield("a", 256), std::range_error);
    // A negative value is refused, not wrapped round to 0xFFFF.
    EXPECT_THROW(h.setfield("c", -1), std::range_error);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(h.getfield("c"), 0x1234u);
    EXPECT_THROW(h.getfield("nope"), std::out_of_range);

    // A width of 3 is refused when the header is built, before any memory is attached.
    constexpr std::array<FieldSpec, 1> bad{{{"x", 3}}};
    EXPECT_THROW(Header{bad}, std::out_of_range);
}

TEST(ByteView, BoundsRule) {
    uint8_t buf[10] = {};
    ByteView v(buf, 10);
    struct Case {
        qint64 start;
        std::optional<qint64> stop;
        const char* error;  // nullptr when legal
    };
    // A missing stop means the end of the view, and the message shows the resolved number: start
    // 12 without a stop reads "12:10". An empty slice at the very end, 10:10, is legal.
    const Case cases[] = {
        {0, 0, nullptr},
        {10, 10, nullptr},
        {0, std::nullopt, nullptr},
        {3, 7, nullptr},
        {10, 11, "illegal slice 10:11"},
        {12, std::nullopt, "illegal slice 12:10"},
        {-1, 5, "illegal slice -1:5"},
        {5, 4, "illegal slice 5:4"},
    };
    for (const auto& c : cases) {
        const auto msg = error_of([&] { v.sub(c.start, c.stop); });
        EXPECT_EQ(msg, c.error ? c.error : "<no error>") << c.start;
    }
    // The data must fill the range exactly; three bytes for a range of four are refused before
    // anything is copied.
    EXPECT_EQ(error_of([&] { v.write(0, 4, QByteArray("abc")); }), "size mismatched");
    EXPECT_EQ(v.tobytes(), QByteArray(10, '\0'));  // nothing written

    // Views share bytes: a write through a sub-view shows in the whole.
    v.sub(4, 8).write(1, 3, QByteArray("xy"));
    // Position 1 of the sub-view is position 4 + 1 = 5 of the whole, so "xy" lands in bytes 5 and
    // 6.
    EXPECT_EQ(v.tobytes().mid(5, 2), QByteArray("xy"));
}

TEST(Crc32, CheckValueContinuationAndFiles) {
    EXPECT_EQ(crc32(QByteArray("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32(QByteArray()), 0u);
    // Empty input hands the running value back unchanged.
    EXPECT_EQ(crc32(QByteArray(), 0xDEADBEEF), 0xDEADBEEFu);
    // Feeding "12345" and then "6789" must equal the whole "123456789" checked above.
    EXPECT_EQ(crc32(QByteArray("6789"), crc32(QByteArray("12345"))), 0xCBF43926u);

    test::TempDir dir;
    for (qint64 n :
         {qint64(0), qint64(1), CRC_FILE_BLOCK, CRC_FILE_BLOCK + 1, 3 * CRC_FILE_BLOCK + 17}) {
        QByteArray data(int(n), '\0');
        // 7 is odd, so the pattern repeats only after 256 bytes and swapped or skipped parts are
        // likely to show.
        for (int i = 0; i < data.size(); ++i) data[i] = char(i * 7 + 3);
        QFile f(dir.file("crc.bin"));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite | QIODevice::Truncate));
        f.write(data);
        // The position is put in the middle on purpose: the result must cover the whole file
        // wherever it stood, and the position must be 0 afterwards.
        ASSERT_TRUE(f.seek(n / 2));
        EXPECT_EQ(crc32_file(f), crc32(data)) << n;
        EXPECT_EQ(f.pos(), 0) << n;
    }
}

TEST(QSNPacket, FreshPacketAndDiscoveryQuery) {
    QSNPacket p;
    EXPECT_EQ(p.hdr().getfield("version"), 2u);
    for (auto name : {"reserved", "opcode", "payload_size", "flags", "errcode", "sn", "checksum"})
        EXPECT_EQ(p.hdr().getfield(name), 0u) << name;
    EXPECT_EQ(p.size(), 16);
    // 1008 is the 1024-byte packet less the 16-byte header.
    EXPECT_EQ(p.payload_capacity(), 1008);
    EXPECT_EQ(p.payload().start(), 16);

    p.payload().write(0, 2, QByteArray("[]"));
    p.hdr().setfield("opcode", 1);
    p.hdr().setfield("payload_size", 2);
    // The payload and its size must be set first: size() is 16 plus payload_size, here 18, and
    // later changes would not be covered by the checksum.
    p.prepare_checksum();
    const QByteArray wire = bytes(p, p.size());
    ASSERT_EQ(wire.size(), 18);
    // Version 2 is in byte 0, opcode 1 in bytes 2 and 3, and payload size 2 in bytes 4 and 5. The
    // checksum follows in bytes 12 to 15 and is compared separately.
    EXPECT_EQ(wire.left(12), QByteArray::fromHex("020000010002000000000000"));
    EXPECT_EQ(wire.right(2), QByteArray("[]"));
    EXPECT_EQ(quint32(p.hdr().getfield("checksum")), p.calc_checksum(18));
}

TEST(QSNPacket, ChecksumIgnoresTheChecksumField) {
    QSNPacket a, b;
    b.hdr().setfield("checksum", 0x12345678);
    const QByteArray before = bytes(b, 16);
    // Both packets differ only in the checksum field, so equal results show that its content plays
    // no part.
    EXPECT_EQ(a.calc_checksum(16), b.calc_checksum(16));
    EXPECT_EQ(bytes(b, 16), before);  // the field keeps its value
    // The CRC is taken with the magic constant in the field.
    QSNPacket m;
    m.hdr().setfield("checksum", MAGIC_CHECKSUM);
    EXPECT_EQ(a.calc_checksum(16), crc32(bytes(m, 16)));
}

TEST(QSNPacket, LargestPayloadFills1024Bytes) {
    QSNPacket p;
    p.payload().write(0, 1008, QByteArray(1008, 'x'));
    p.hdr().setfield("payload_size", 1008);
    EXPECT_EQ(p.size(), 1024);
    // One byte past the capacity: the payload view ends at 1008, so a stop of 1009 is out of
    // bounds.
    EXPECT_THROW(p.payload().sub(0, 1009), std::runtime_error);
}
