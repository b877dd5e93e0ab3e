/*
 * Carves one zeroed buffer into consecutive headers followed by the payload, finds headers by
 * name, and computes a checksum with the magic value in place.
 */
#include "qrx_tools/qrxv2/proto/common/packet.h"

#include "qrx_tools/qrxv2/proto/common/crc32.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

#include <string>

namespace qrxv2 {

Packet::Packet(qint64 max_packet_size, PacketDesc desc)
    : max_size_(max_packet_size),
      buf_(new uint8_t[size_t(max_packet_size)]()),
      mem_(buf_.get(), max_packet_size) {
    build_header(desc);
}

void Packet::build_header(PacketDesc desc) {
    qint64 offset = 0;
    for (const auto& layout : desc) {
        Header h(layout.fields);
        h.set_offset(offset);
        // Headers lie back to back: sizes 8 and 4 take 0:8 and 8:12, and the payload starts at 12.
        // A header that runs past the buffer throws an illegal slice here.
        h.set_memory(mem_.sub(offset, offset + h.size()));
        offset += h.size();
        hdrs_.emplace_back(layout.name, std::move(h));
    }
    payload_ = mem_.sub(offset);
}

Header& Packet::get_hdr(std::string_view key) {
    return const_cast<Header&>(std::as_const(*this).get_hdr(key));
}

const Header& Packet::get_hdr(std::string_view key) const {
    for (const auto& [name, h] : hdrs_) {
        if (name == key)
            return h;
    }
    throw compat::LookupError("no header " + std::string(key));
}

uint32_t Packet::checksum_with_magic(Header& hdr, std::string_view field, qint64 n) {
    const ByteView covered = mem_.sub(0, n);  // bounds first, so a bad n changes nothing
    const uint32_t kept = hdr.getfield(field);
    // The covered view sees header writes at once, so the CRC must be taken between these two; the
    // result then does not depend on what the field held.
    hdr.setfield(field, MAGIC_CHECKSUM);
    const uint32_t crc = crc32(covered);
    hdr.setfield(field, kept);
    return crc;
}

}  // namespace qrxv2
