#pragma once
// CRC-32 of long runs by carry-less multiplication (x86's PCLMULQDQ): the data is folded 64
// bytes at a time, then reduced to 32 bits. Several times zlib's table-driven speed on data in
// the cache, so that checking an image costs little beside reading it. crc32() uses it where the
// processor can; everywhere else zlib computes alone.
//
// Where the processor has VPCLMULQDQ and AVX2, runs of 256 bytes and more are folded in 256-bit
// lanes, twice the data per instruction. (A 512-bit form was tried: faster on its own, but slower
// in crc32_file, where each 4096-byte block sits between file reads and the widest unit keeps
// waking up.)
#include <cstddef>
#include <cstdint>

namespace qrxv2::crc32_folding {

// Runs shorter than this, and the last size % GRANULE bytes of longer ones, go to zlib.
inline constexpr size_t MINIMUM = 64;
inline constexpr size_t GRANULE = 16;

// True when this build and this processor can fold (x86-64 with PCLMULQDQ and SSE4.1).
bool available();

// The CRC-32 of `size` bytes continued from `value` (as zlib's crc32 does); size must be at
// least MINIMUM and a multiple of GRANULE, and available() must be true.
uint32_t fold(const uint8_t* data, size_t size, uint32_t value);

}  // namespace qrxv2::crc32_folding
