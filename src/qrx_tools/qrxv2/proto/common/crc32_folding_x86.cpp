// The x86 spot of the CRC-32: carry-less folding, chosen at run time when the processor has
// PCLMULQDQ and SSE4.1. Other processors build the stub at the end.
//
// The constants are k(n) = reflect32(x^n mod P) << 1 for the CRC polynomial P = 0x104C11DB7,
// n being a folding distance in bits plus or minus 32, as in Intel's paper "Fast CRC Computation
// for Generic Polynomials Using PCLMULQDQ Instruction"; the last two are P itself and the
// quotient for the Barrett reduction.
#include "qrx_tools/qrxv2/proto/common/crc32_folding.h"

#include <initializer_list>

#if defined(__x86_64__) || defined(_M_X64)
#define SARN_CRC32_FOLDING 1
#include <immintrin.h>
#ifdef _MSC_VER
#include <intrin.h>
#define SARN_FOLDING_TARGET
#define SARN_WIDE_FOLDING_TARGET
#else
#define SARN_FOLDING_TARGET __attribute__((target("pclmul,sse4.1")))
#define SARN_WIDE_FOLDING_TARGET __attribute__((target("vpclmulqdq,avx2,pclmul,sse4.1")))
#endif
#endif

namespace qrxv2::crc32_folding {

#ifdef SARN_CRC32_FOLDING

namespace {

constexpr uint64_t K_1056 = 0x1e88ef372, K_992 = 0x14a7fe880;  // 1024 bits: four 256-bit lanes
constexpr uint64_t K_544 = 0x154442bd4, K_480 = 0x1c6e41596;   // 512 bits: four 128-bit lanes
constexpr uint64_t K_160 = 0x1751997d0, K_96 = 0x0ccaa009e;    // 128 bits: one lane
constexpr uint64_t K_64 = 0x163cd6124;                         // 64 to 32 bits
constexpr uint64_t POLY = 0x1db710641, MU = 0x1f7011641;       // Barrett reduction

// Runs at least this long take the 256-bit lanes where the processor has them.
constexpr size_t WIDE_MINIMUM = 256;

SARN_FOLDING_TARGET inline __m128i load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

SARN_FOLDING_TARGET inline __m128i pair(uint64_t low, uint64_t high) {
    return _mm_set_epi64x(int64_t(high), int64_t(low));
}

// Both halves of x times their constants, added to `next`: x moved forward by k's distance.
SARN_FOLDING_TARGET inline __m128i fold_onto(__m128i x, __m128i k, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

bool detect() {
#ifdef _MSC_VER
    int info[4];
    __cpuid(info, 1);
    return (info[2] & (1 << 1)) != 0 && (info[2] & (1 << 19)) != 0;  // PCLMULQDQ, SSE4.1
#else
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#endif
}

// 256-bit carry-less multiplication (VPCLMULQDQ with AVX2, and the system saving the wide
// registers): twice the data per instruction.
bool detect_wide() {
#ifdef _MSC_VER
    int info[4];
    __cpuid(info, 1);
    const bool os_saves_ymm =
        (info[2] & (1 << 27)) != 0 && (_xgetbv(0) & 0x6) == 0x6;  // OSXSAVE, XMM and YMM state
    __cpuid(info, 0);
    if (!os_saves_ymm || info[0] < 7)
        return false;
    __cpuidex(info, 7, 0);
    return (info[1] & (1 << 5)) != 0 && (info[2] & (1 << 10)) != 0;  // AVX2, VPCLMULQDQ
#else
    // GCC and clang report AVX2 only where the system saves the wide registers.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
#endif
}

bool wide_available() {
    static const bool yes = detect() && detect_wide();
    return yes;
}

// The rest 16 bytes at a time onto x1, then 128 bits to 64 and to 32 by Barrett reduction.
SARN_FOLDING_TARGET inline uint32_t finish(__m128i x1, const uint8_t* data, size_t size) {
    const __m128i k128 = pair(K_160, K_96);
    for (; size >= 16; data += 16, size -= 16) x1 = fold_onto(x1, k128, load(data));

    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k128, 0x10));
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), pair(K_64, 0), 0x00),
                       _mm_srli_si128(x1, 4));
    const __m128i barrett = pair(POLY, MU);
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), barrett, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
    return ~uint32_t(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

SARN_WIDE_FOLDING_TARGET inline __m256i load_wide(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

SARN_WIDE_FOLDING_TARGET inline __m256i fold_wide_onto(__m256i x, __m256i k, __m256i next) {
    const __m256i low = _mm256_clmulepi64_epi128(x, k, 0x00);
    const __m256i high = _mm256_clmulepi64_epi128(x, k, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(high, low), next);
}

// Four 256-bit lanes, each folded over the next 128 bytes; then their eight 128-bit halves into
// one, in the order they lie in memory.
SARN_WIDE_FOLDING_TARGET uint32_t fold_wide(const uint8_t* data, size_t size, uint32_t value) {
    __m256i y1 =
        _mm256_xor_si256(load_wide(data), _mm256_zextsi128_si256(_mm_cvtsi32_si128(int(~value))));
    __m256i y2 = load_wide(data + 32);
    __m256i y3 = load_wide(data + 64);
    __m256i y4 = load_wide(data + 96);
    data += 128;
    size -= 128;

    const __m256i k1024 =
        _mm256_set_epi64x(int64_t(K_992), int64_t(K_1056), int64_t(K_992), int64_t(K_1056));
    for (; size >= 128; data += 128, size -= 128) {
        y1 = fold_wide_onto(y1, k1024, load_wide(data));
        y2 = fold_wide_onto(y2, k1024, load_wide(data + 32));
        y3 = fold_wide_onto(y3, k1024, load_wide(data + 64));
        y4 = fold_wide_onto(y4, k1024, load_wide(data + 96));
    }

    const __m128i k128 = pair(K_160, K_96);
    __m128i x1 = _mm256_castsi256_si128(y1);
    x1 = fold_onto(x1, k128, _mm256_extracti128_si256(y1, 1));
    for (__m256i y : {y2, y3, y4}) {
        x1 = fold_onto(x1, k128, _mm256_castsi256_si128(y));
        x1 = fold_onto(x1, k128, _mm256_extracti128_si256(y, 1));
    }
    return finish(x1, data, size);
}

}  // namespace

bool available() {
    static const bool yes = detect();
    return yes;
}

SARN_FOLDING_TARGET uint32_t fold(const uint8_t* data, size_t size, uint32_t value) {
    if (size >= WIDE_MINIMUM && wide_available())
        return fold_wide(data, size, value);

    // The fold works on the register without zlib's inversion on entry and exit.
    __m128i x1 = _mm_xor_si128(load(data), _mm_cvtsi32_si128(int(~value)));
    __m128i x2 = load(data + 16);
    __m128i x3 = load(data + 32);
    __m128i x4 = load(data + 48);
    data += 64;
    size -= 64;

    // Four lanes, each folded over the next 64 bytes.
    const __m128i k512 = pair(K_544, K_480);
    for (; size >= 64; data += 64, size -= 64) {
        x1 = fold_onto(x1, k512, load(data));
        x2 = fold_onto(x2, k512, load(data + 16));
        x3 = fold_onto(x3, k512, load(data + 32));
        x4 = fold_onto(x4, k512, load(data + 48));
    }

    // The four lanes into one.
    const __m128i k128 = pair(K_160, K_96);
    x1 = fold_onto(fold_onto(fold_onto(x1, k128, x2), k128, x3), k128, x4);
    return finish(x1, data, size);
}

#else

bool available() {
    return false;
}

uint32_t fold(const uint8_t*, size_t, uint32_t value) {
    return value;  // never called: available() is false
}

#endif

}  // namespace qrxv2::crc32_folding
