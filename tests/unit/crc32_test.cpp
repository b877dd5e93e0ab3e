// crc32 and crc32_file against zlib's crc32_z, called directly as the reference: odd lengths,
// every alignment within a word, running values, pieces continued one from another, and files
// around the read block.
#include "qrx_tools/qrxv2/proto/common/crc32.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <QFile>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using qrxv2::CRC_FILE_BLOCK;

std::vector<uint8_t> random_bytes(size_t n) {
    // The fixed seed gives the same bytes on every run, so a reported length and offset can be
    // reproduced.
    std::mt19937 rng(20240501);
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) b = uint8_t(rng());
    return bytes;
}

uint32_t reference(const uint8_t* data, size_t size, uint32_t value) {
    // zlib takes the running value first, while qrxv2::crc32 takes it last.
    return uint32_t(::crc32_z(value, data, size));
}

// The empty input, odd lengths, word and block boundaries, the 8156-byte upload chunk.
const size_t LENGTHS[] = {0,   1,   3,   7,    15,   16,   17,   63,   64,    65,
                          255, 256, 257, 4095, 4096, 4097, 8156, 8193, 65579, 1000003};
const uint32_t RUNNING[] = {0, 0xFFFFFFFF, 0xCBF43926, 0x12345678};

TEST(Crc32, TextIsEightUpperCaseDigits) {
    EXPECT_EQ(qrxv2::crc32_text(0), QStringLiteral("00000000"));
    EXPECT_EQ(qrxv2::crc32_text(0xCBF43926u), QStringLiteral("CBF43926"));
    // Short values are padded on the left: 0xabc has three digits and gets five zeros.
    EXPECT_EQ(qrxv2::crc32_text(0xabcu), QStringLiteral("00000ABC"));
}

TEST(Crc32, EveryLengthAlignmentAndRunningValueGivesZlibsResult) {
    // The spare 16 bytes leave room for the largest offset, 7, behind the longest length.
    const std::vector<uint8_t> data = random_bytes(1000003 + 16);
    for (size_t length : LENGTHS) {
        for (size_t offset = 0; offset < 8; ++offset) {
            for (uint32_t running : RUNNING) {
                // ASSERT ends the test at the first mismatch instead of reporting up to 640
                // combinations.
                ASSERT_EQ(qrxv2::crc32(data.data() + offset, qint64(length), running),
                          reference(data.data() + offset, length, running))
                    << "length " << length << ", offset " << offset << ", running " << running;
            }
        }
    }
}

TEST(Crc32, PiecesContinuedFromTheRunningValueGiveTheWhole) {
    const std::vector<uint8_t> data = random_bytes(100000);
    const uint32_t whole = reference(data.data(), data.size(), 0);
    for (size_t piece : {size_t(1), size_t(63), size_t(4096), size_t(8156)}) {
        uint32_t crc = 0;
        for (size_t pos = 0; pos < data.size(); pos += piece) {
            // The last piece is cut to what is left: with pieces of 8156, twelve full ones cover
            // 97872 bytes and the thirteenth has 2128.
            crc = qrxv2::crc32(data.data() + pos, qint64(std::min(piece, data.size() - pos)), crc);
        }
        EXPECT_EQ(crc, whole) << "pieces of " << piece;
    }
}

TEST(Crc32, FileOfAnyLengthGivesZlibsResultOfItsBytes) {
    // Five blocks are as much as the longest file below needs.
    const std::vector<uint8_t> data = random_bytes(size_t(5 * CRC_FILE_BLOCK));
    test::TempDir dir;
    for (qint64 length : {qint64(0), qint64(1), qint64(4095), CRC_FILE_BLOCK, CRC_FILE_BLOCK + 1,
                          3 * CRC_FILE_BLOCK + 17, 5 * CRC_FILE_BLOCK}) {
        QFile file(dir.file(QStringLiteral("image.bin")));
        // The same name is used for each length, so Truncate drops the bytes of the previous
        // round.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
        ASSERT_EQ(file.write(reinterpret_cast<const char*>(data.data()), length), length);
        // The file is handed over still open and positioned behind the bytes just written, yet the
        // expected value covers it from its first byte.
        EXPECT_EQ(qrxv2::crc32_file(file), reference(data.data(), size_t(length), 0))
            << "length " << length;
    }
}

}  // namespace
