#pragma once
// CRC-32/ISO-HDLC (zlib's), continued from a running value (0 starts afresh).
#include "qrx_tools/qrxv2/proto/common/byteview.h"

#include <QByteArray>
#include <QString>
#include <cstdint>

class QIODevice;

namespace qrxv2 {

uint32_t crc32(const uint8_t* data, qint64 size, uint32_t value = 0);
inline uint32_t crc32(const QByteArray& data, uint32_t value = 0) {
    return crc32(reinterpret_cast<const uint8_t*>(data.constData()), data.size(), value);
}
inline uint32_t crc32(const ByteView& view, uint32_t value = 0) {
    return crc32(view.data(), view.length(), value);
}

// The CRC of a whole open file, read in 4096-byte blocks; leaves the position at the start.
inline constexpr qint64 CRC_FILE_BLOCK = 4096;
uint32_t crc32_file(QIODevice& file);

// A CRC-32 as every message and report writes it: eight upper-case hexadecimal digits.
QString crc32_text(uint32_t crc);

}  // namespace qrxv2
