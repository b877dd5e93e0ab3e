/*
 * Backs the fuzz targets with an in-memory stream and a checker for the bytes passing through it.
 * A target may first run the incoming bytes through the checksum repair, then lets the client read
 * them from the stream, and at the end has the client's collected output checked. Repair and check
 * walk packets alike and share one checksum rule, so a change to packet layout must reach both.
 */
#include "fuzz_support.h"

#include "support/qrx_wire.h"

#include "qrx_tools/qrxv2/proto/common/crc32.h"
#include "qrx_tools/qrxv2/proto/common/packet.h"
#include "qrx_tools/qrxv2/proto/qrx/constants.h"
#include "qrx_tools/qrxv2/proto/qrx/packet.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

namespace {

constexpr int CTRL_HDR = 4;
constexpr int DATA_HDRS = 16;  // control and management headers, before payload_size counts
constexpr int BUSINESS_HDR = 20;
constexpr uint8_t DATA = uint8_t(qrxv2::qrx::CTRL_CODE::DATA);
constexpr int PUSH = int(qrxv2::qrx::BUSINESS_FLAGS::PUSH);
constexpr int PULL = int(qrxv2::qrx::BUSINESS_FLAGS::PULL);

// Fills from the last byte back, so 0x01020304 is stored as 01 02 03 04; the four bytes at offset
// must already exist.
void put_be32(QByteArray& bytes, int offset, uint32_t value) {
    for (int i = 3; i >= 0; --i) {
        bytes[offset + i] = char(value & 0xFF);
        value >>= 8;
    }
}

// The management checksum rule over one whole packet: CRC-32 with the magic constant standing in
// the checksum field.
uint32_t packet_checksum(QByteArray packet) {
    put_be32(packet, test::wire::CHECKSUM, qrxv2::MAGIC_CHECKSUM);
    return qrxv2::crc32(packet);
}

}  // namespace

void invariant_broken(const std::string& what) {
#ifdef SARN_LIBFUZZER
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
#else
    throw InvariantBroken{what};
#endif
}

qint64 ScriptedStream::recv_into(char* buf, qint64 size) {
    qint64 n = std::min<qint64>(size, incoming_.size() - read_);
    if (piece_ > 0)
        n = std::min(n, piece_);
    // Script used up, or nothing asked for: 0 is the end-of-stream answer.
    if (n <= 0)
        return 0;
    std::copy_n(incoming_.constData() + read_, n, buf);
    read_ += n;
    return n;
}

void repair_checksums(QByteArray& stream) {
    int pos = 0;
    while (pos + CTRL_HDR <= stream.size()) {
        if (uint8_t(stream[pos + test::wire::CTRL_CODE]) != DATA) {
            pos += CTRL_HDR;
            continue;
        }
        // A cut-off tail stays unrepaired, so inputs that end inside a packet still reach the
        // client.
        if (pos + DATA_HDRS > stream.size())
            return;
        // A payload_size of 20 gives a packet of 36 bytes.
        const int size = DATA_HDRS + int(test::wire::u16(stream, pos + test::wire::PAYLOAD_SIZE));
        if (pos + size > stream.size())
            return;
        const QByteArray packet = stream.mid(pos, size);
        put_be32(stream, pos + test::wire::CHECKSUM, packet_checksum(packet));
        pos += size;
    }
}

void check_client_stream(const QByteArray& sent) {
    int pos = 0;
    while (pos < sent.size()) {
        SARN_FUZZ_CHECK(pos + CTRL_HDR <= sent.size());
        if (uint8_t(sent[pos + test::wire::CTRL_CODE]) != DATA) {
            pos += CTRL_HDR;
            continue;
        }
        // Must precede the field reads below, which rely on complete headers.
        SARN_FUZZ_CHECK(pos + DATA_HDRS + BUSINESS_HDR <= sent.size());
        const int payload_size = int(test::wire::u16(sent, pos + test::wire::PAYLOAD_SIZE));
        const int size = DATA_HDRS + payload_size;
        SARN_FUZZ_CHECK(payload_size >= BUSINESS_HDR);
        SARN_FUZZ_CHECK(pos + size <= sent.size());
        const QByteArray packet = sent.mid(pos, size);
        const uint32_t opcode = test::wire::u16(packet, test::wire::OPCODE);
        SARN_FUZZ_CHECK(size <= qrxv2::make_qrx_packet(opcode)->max_packet_size());
        SARN_FUZZ_CHECK(test::wire::u32(packet, test::wire::CHECKSUM) == packet_checksum(packet));
        const uint32_t flags = test::wire::u8(packet, test::wire::FLAGS);
        SARN_FUZZ_CHECK(flags == PUSH || flags == PULL);
        if (flags == PUSH) {
            const qint64 chunk = payload_size - BUSINESS_HDR;
            // Summed in 64 bits, since a cursor near the 32-bit limit would otherwise wrap and
            // pass. With payload_size 120 the chunk is 100, so cursor 900 just fits a total of
            // 1000.
            const qint64 end = qint64(test::wire::u32(packet, test::wire::CURSOR)) + chunk;
            SARN_FUZZ_CHECK(end <= qint64(test::wire::u32(packet, test::wire::TOTAL_SIZE)));
        } else {
            SARN_FUZZ_CHECK(payload_size == BUSINESS_HDR);
        }
        pos += size;
    }
}

}  // namespace fuzz
