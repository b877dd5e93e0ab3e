/*
 * Derives the packet's sizes and checksum from its header fields; payload_size must be set before
 * size() or prepare_checksum() is called, because both depend on it.
 */
#include "qrx_tools/qrxv2/proto/qsn/packet.h"

namespace qrxv2 {

QSNPacket::QSNPacket() : Packet(MAX_PACKET_SIZE, PROTO_DESC), hdr_(get_hdr("hdr")) {
    set_default();
}

qint64 QSNPacket::size() const {
    return hdr_.size() + payload_size();
}

qint64 QSNPacket::payload_size() const {
    return hdr_.getfield("payload_size");
}

void QSNPacket::set_default() {
    // Clears every field, so the version has to be written after this loop.
    for (const auto& f : QSN_HDR_DESC) hdr_.setfield(f.name, 0);
    hdr_.setfield("version", qsn::VERSION);
}

uint32_t QSNPacket::calc_checksum(qint64 size) {
    return checksum_with_magic(hdr_, "checksum", size);
}

void QSNPacket::prepare_checksum() {
    hdr_.setfield("checksum", calc_checksum(size()));
}

}  // namespace qrxv2
