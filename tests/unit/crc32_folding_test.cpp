// The CRC-32 by carry-less folding must give zlib's result for every length, alignment and
// running value: it takes over long runs (and the tails go back to zlib), so a slip in a constant
// or a lane shows as a mismatch at some length. zlib's crc32_z is the reference, called directly.
#include "qrx_tools/qrxv2/proto/common/crc32_folding.h"
#include "qrx_tools/qrxv2/proto/common/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using qrxv2::crc32_folding::GRANULE;
using qrxv2::crc32_folding::MINIMUM;

std::vector<uint8_t> random_bytes(size_t n) {
    std::mt19937 rng(20240501);
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) b = uint8_t(rng());
    return bytes;
}

uint32_t reference(const uint8_t* data, size_t size, uint32_t value) {
    return uint32_t(::crc32_z(value, data, size));
}

// Around every boundary of the folding: below the minimum, the 16-byte granule, the 64-byte
// lanes, the 256-byte start of the wide lanes, the 4096-byte file block and the 8156-byte upload
// chunk.
const size_t LENGTHS[] = {0,    1,    15,   16,   17,   63,         64,     65,  79,
                          80,   127,  128,  129,  191,  192,        255,    256, 4095,
                          4096, 4097, 8156, 8192, 8193, 65536 + 48, 1000003};
const uint32_t RUNNING[] = {0, 0xFFFFFFFF, 0xCBF43926, 0x12345678};

TEST(Crc32Folding, EveryLengthAlignmentAndRunningValueGivesZlibsResult) {
    const std::vector<uint8_t> data = random_bytes(1000003 + 64);
    for (size_t length : LENGTHS) {
        for (size_t offset = 0; offset < 16; ++offset) {
            for (uint32_t running : RUNNING) {
                ASSERT_EQ(qrxv2::crc32(data.data() + offset, qint64(length), running),
                          reference(data.data() + offset, length, running))
                    << "length " << length << ", offset " << offset << ", running " << running;
            }
        }
    }
}

// The folding alone, over every length it takes.
TEST(Crc32Folding, FoldAloneGivesZlibsResult) {
    if (!qrxv2::crc32_folding::available())
        GTEST_SKIP() << "this processor (or build) has no carry-less multiplication";
    const std::vector<uint8_t> data = random_bytes(8192 + 16);
    for (size_t length = MINIMUM; length <= 8192; length += GRANULE) {
        for (uint32_t running : RUNNING) {
            ASSERT_EQ(qrxv2::crc32_folding::fold(data.data() + 3, length, running),
                      reference(data.data() + 3, length, running))
                << "length " << length << ", running " << running;
        }
    }
}

TEST(Crc32Folding, PiecewiseEqualsWhole) {
    // Continuing from a running value across pieces of any size gives the CRC of the whole.
    const std::vector<uint8_t> data = random_bytes(100000);
    const uint32_t whole = reference(data.data(), data.size(), 0);
    for (size_t piece :
         {size_t(1), size_t(63), size_t(64), size_t(1000), size_t(4096), size_t(8156)}) {
        uint32_t crc = 0;
        for (size_t pos = 0; pos < data.size(); pos += piece) {
            crc = qrxv2::crc32(data.data() + pos, qint64(std::min(piece, data.size() - pos)), crc);
        }
        EXPECT_EQ(crc, whole) << "pieces of " << piece;
    }
}

}  // namespace
