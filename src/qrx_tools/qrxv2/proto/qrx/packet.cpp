/*
 * Fills in and measures the headers of management packets, and picks the packet class for an
 * opcode. size() depends on ctrl_code and payload_size, and prepare_checksum() on size(), so a
 * packet's fields must be complete before its checksum is made.
 */
#include "qrx_tools/qrxv2/proto/qrx/packet.h"

namespace qrxv2 {

QRXPacketBase::QRXPacketBase(qint64 max_packet_size)
    : Packet(max_packet_size, qrx::PROTO_DESC),
      ctrl_hdr_(get_hdr("ctrl_hdr")),
      mgmt_hdr_(get_hdr("mgmt_hdr")),
      business_hdr_(get_hdr("business_hdr")) {
    set_default();
}

// payload_size in the management header counts the business header too. For 100 bytes of payload
// it is 120: size() gives 4 + 12 + 120 = 136, and payload_size() gives 120 - 20 = 100.
qint64 QRXPacketBase::size() const {
    if (!is_data())
        return ctrl_hdr_.size();
    return ctrl_hdr_.size() + mgmt_hdr_.size() + mgmt_hdr_.getfield("payload_size");
}

qint64 QRXPacketBase::payload_size() const {
    return qint64(mgmt_hdr_.getfield("payload_size")) - business_hdr_.size();
}

void QRXPacketBase::set_default() {
    ctrl_hdr_.setfield("major_ver", qrx::MAJOR_VERSION);
    ctrl_hdr_.setfield("minor_ver", qrx::MINOR_VERSION);
    ctrl_hdr_.setfield("ctrl_code", 0);
    ctrl_hdr_.setfield("reason", 0);
}

void QRXPacketBase::prepare_ctrl_request(qrx::CTRL_CODE cc, int reason) {
    ctrl_hdr_.setfield("ctrl_code", int(cc));
    ctrl_hdr_.setfield("reason", reason);
}

uint32_t QRXPacketBase::calc_checksum(qint64 size) {
    return checksum_with_magic(mgmt_hdr_, "checksum", size);
}

void QRXPacketBase::prepare_checksum() {
    mgmt_hdr_.setfield("checksum", calc_checksum(size()));
}

std::unique_ptr<QRXPacketBase> make_qrx_packet(uint32_t opcode) {
    switch (opcode) {
        case qrx::OPCODE_400F:
            return std::make_unique<QRXPacket_400F>();
        case qrx::OPCODE_FORCE_UPGRADE:
            return std::make_unique<QRXPacket_C407>();
        default:
            return std::make_unique<QRXPacket>();
    }
}

}  // namespace qrxv2
