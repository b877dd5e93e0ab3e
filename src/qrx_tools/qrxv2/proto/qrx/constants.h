#pragma once
// Constants and enumerations of the management protocol, QRX version 2.
#include <cstdint>

namespace qrxv2::qrx {

// Written into every packet made; the unit's association answer must carry them.
inline constexpr int MAJOR_VERSION = 1;
inline constexpr int MINOR_VERSION = 1;
// Carried in every business header sent, and required in every data packet received.
inline constexpr int BUSINESS_TYPE = 1;
inline constexpr int BUSINESS_VERSION = 2;
// The unit's management service: the plain TCP default and the SSH tunnel's destination.
inline constexpr uint16_t LISTEN_PORT = 20002;
inline constexpr uint16_t SSH_DEFAULT_PORT = 22;

// The control header's `ctrl_code`.
enum class CTRL_CODE : uint8_t {
    ASSOC_REQ = 1,
    ASSOC_ACC = 2,
    ASSOC_REJ = 3,
    HELLO = 4,
    DATA = 5,
    BYE = 6,
};

// Bits of the business header's `flags`. Requests carry PUSH or PULL alone; answers add ACK.
enum class BUSINESS_FLAGS : uint8_t {
    ACK = 1,
    PUSH = 2,
    PULL = 4,
};

constexpr int operator|(BUSINESS_FLAGS a, BUSINESS_FLAGS b) {
    return int(a) | int(b);
}

// The protocol's own business opcodes; every other opcode belongs to the callers.
enum class PROTO_OPCODE : uint16_t {
    TOKEN_NEW = 1,
    TOKEN_VER = 2,
};

// The two caller opcodes that travel in the large (8192-byte) packets.
inline constexpr uint16_t OPCODE_400F = 0x400F;
inline constexpr uint16_t OPCODE_FORCE_UPGRADE = 0xC407;  // the firmware upload

}  // namespace qrxv2::qrx
