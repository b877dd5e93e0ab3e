#pragma once
// The error codes a simulated unit puts into its answers. Their values are the unit's own; the
// client only tells zero from non-zero.
namespace unitsim::codes {

// Management header `errcode`: the packet as a whole was not acceptable.
inline constexpr int MGMT_NOT_ASSOCIATED = 1;
inline constexpr int MGMT_BAD_CHECKSUM = 2;
inline constexpr int MGMT_BAD_LENGTH = 3;

// Business header `errcode`: the request was not acceptable.
inline constexpr int BIZ_BAD_VERSION = 1;
inline constexpr int BIZ_UNKNOWN_OPCODE = 2;
inline constexpr int BIZ_BAD_TOKEN = 3;
inline constexpr int BIZ_BAD_CURSOR = 4;
inline constexpr int BIZ_BAD_FLAGS = 5;
inline constexpr int BIZ_PUSH_AFTER_PULL = 6;

// "error_code" of the firmware upgrade's JSON reply.
inline constexpr int UPGRADE_OK = 0;
inline constexpr int UPGRADE_SIZE_MISMATCH = 2;
inline constexpr int UPGRADE_CHECKSUM_MISMATCH = 3;
inline constexpr int UPGRADE_STORAGE_FAILED = 4;

}  // namespace unitsim::codes
