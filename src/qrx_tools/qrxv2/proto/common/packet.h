#pragma once
// The base of every protocol packet: one fixed-capacity buffer laid out from a descriptor.
#include "qrx_tools/qrxv2/proto/common/byteview.h"
#include "qrx_tools/qrxv2/proto/common/header.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace qrxv2 {

// Written into a packet's checksum field while its CRC is computed; the same for the discovery
// and the management protocol, and for both ends of each.
inline constexpr uint32_t MAGIC_CHECKSUM = 0x55AA55AA;

class Packet {
public:
    // A packet owns its buffer and every view points into it, so it is neither copied nor moved.
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;
    virtual ~Packet() = default;

    qint64 max_packet_size() const { return max_size_; }
    qint64 payload_capacity() const { return payload_.length(); }
    uint8_t* buf() { return buf_.get(); }
    const uint8_t* buf() const { return buf_.get(); }
    const ByteView& mem() const { return mem_; }
    const ByteView& payload() const { return payload_; }
    Header& get_hdr(std::string_view key);
    const Header& get_hdr(std::string_view key) const;

    virtual qint64 size() const = 0;
    virtual qint64 payload_size() const = 0;
    virtual void set_default() = 0;
    virtual uint32_t calc_checksum(qint64 size) = 0;
    virtual void prepare_checksum() = 0;

protected:
    // Makes the zero-filled buffer and lays the headers out; the protocol class then calls
    // set_default() from its own constructor (a base constructor cannot reach it).
    Packet(qint64 max_packet_size, PacketDesc desc);

    // The checksum rule both protocols share: CRC-32 of the first n bytes with MAGIC_CHECKSUM
    // standing in the checksum field; the field keeps its value.
    uint32_t checksum_with_magic(Header& hdr, std::string_view field, qint64 n);

private:
    void build_header(PacketDesc desc);

    qint64 max_size_;
    std::unique_ptr<uint8_t[]> buf_;
    ByteView mem_;
    std::vector<std::pair<std::string_view, Header>> hdrs_;
    ByteView payload_;
};

}  // namespace qrxv2
