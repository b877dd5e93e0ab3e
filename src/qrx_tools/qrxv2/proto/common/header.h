#pragma once
// Named unsigned big-endian fields laid out from a descriptor.
#include "qrx_tools/qrxv2/proto/common/byteview.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qrxv2 {

// One field of a header descriptor: its name and width in bytes (1, 2 or 4).
struct FieldSpec {
    std::string_view name;
    int width;
};
using FieldDesc = std::span<const FieldSpec>;

// One header of a packet descriptor.
struct HeaderSpec {
    std::string_view name;
    FieldDesc fields;
};
using PacketDesc = std::span<const HeaderSpec>;

// Reads and writes one unsigned big-endian value of a fixed width.
struct FieldPacker {
    int width;
    uint32_t max;
    void pack(uint32_t value, uint8_t* out) const;
    uint32_t unpack(const uint8_t* in) const;
};

// The packers for the three field widths; any other width is a lookup error.
const FieldPacker& field_packer(int width);

class Header {
public:
    explicit Header(FieldDesc desc);

    void set_memory(ByteView mem) { mem_ = mem; }
    const ByteView& mem() const { return mem_; }
    int size() const { return size_; }
    qint64 offset() const { return offset_; }
    void set_offset(qint64 offset) { offset_ = offset; }

    // ("offsetof" is a standard macro, hence the underscore.)
    int offset_of(std::string_view key) const;
    uint32_t getfield(std::string_view key) const;
    // Values outside the field's width fail with std::range_error; nothing is written then.
    void setfield(std::string_view key, qint64 value);

private:
    struct Field {
        std::string_view name;
        int offset;
        const FieldPacker* packer;
    };
    const Field& field(std::string_view key) const;

    std::vector<Field> fields_;
    int size_ = 0;
    qint64 offset_ = 0;
    ByteView mem_;
};

}  // namespace qrxv2
