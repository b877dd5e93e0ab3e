/*
 * Lays out named big-endian fields and moves their values to and from a packet's memory. The
 * constructor fixes offsets and packers from the descriptor. Reads and writes then find the field
 * by name and go through the header's view, so without set_memory they throw an illegal slice.
 */
#include "qrx_tools/qrxv2/proto/common/header.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

#include <array>
#include <stdexcept>
#include <string>

namespace qrxv2 {

void FieldPacker::pack(uint32_t value, uint8_t* out) const {
    // Fills from the last byte backwards, lowest byte first: 0x1234 at width 2 is stored as 12 34.
    for (int i = width - 1; i >= 0; --i) {
        out[i] = uint8_t(value & 0xFF);
        value >>= 8;
    }
}

uint32_t FieldPacker::unpack(const uint8_t* in) const {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | in[i];
    return v;
}

namespace {
constexpr std::array<FieldPacker, 3> FIELD_PACKERS{{{1, 0xFFu}, {2, 0xFFFFu}, {4, 0xFFFFFFFFu}}};
}

const FieldPacker& field_packer(int width) {
    for (const auto& p : FIELD_PACKERS) {
        if (p.width == width)
            return p;
    }
    throw compat::LookupError("no field packer for width " + std::to_string(width));
}

Header::Header(FieldDesc desc) {
    int offset = 0;
    for (const auto& f : desc) {
        const FieldPacker& packer = field_packer(f.width);
        // Fields lie without padding: widths 1, 2, 4 get offsets 0, 1, 3 and size 7. Names are
        // views, so the descriptor's text must outlive the header.
        fields_.push_back({f.name, offset, &packer});
        offset += f.width;
    }
    size_ = offset;
}

const Header::Field& Header::field(std::string_view key) const {
    for (const auto& f : fields_) {
        if (f.name == key)
            return f;
    }
    throw compat::LookupError("no field " + std::string(key));
}

int Header::offset_of(std::string_view key) const {
    return field(key).offset;
}

uint32_t Header::getfield(std::string_view key) const {
    const Field& f = field(key);
    return f.packer->unpack(mem_.sub(f.offset, f.offset + f.packer->width).data());
}

void Header::setfield(std::string_view key, qint64 value) {
    const Field& f = field(key);
    // Checked while still 64 bits wide, because packing keeps only the low bytes: 256 in a
    // one-byte field would be stored as 0.
    if (value < 0 || quint64(value) > f.packer->max) {
        throw std::range_error("value " + std::to_string(value) + " out of range for field " +
                               std::string(key));
    }
    uint8_t bytes[4];
    f.packer->pack(uint32_t(value), bytes);
    mem_.write(f.offset, f.offset + f.packer->width, reinterpret_cast<const char*>(bytes),
               f.packer->width);
}

}  // namespace qrxv2
