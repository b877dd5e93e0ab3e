/*
 * Computes CRC-32 with zlib; the file form rewinds the device, then chains the memory form block
 * by block.
 */
#include "qrx_tools/qrxv2/proto/common/crc32.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/error/errors.h"

#include <zlib.h>
#include <QIODevice>

namespace qrxv2 {

uint32_t crc32(const uint8_t* data, qint64 size, uint32_t value) {
    // Leaves the running value unchanged; a negative size would otherwise become a huge unsigned
    // length.
    if (size <= 0)
        return value;
    return uint32_t(::crc32_z(value, data, z_size_t(size)));
}

uint32_t crc32_file(QIODevice& file) {
    auto rewind = [&file] {
        if (!file.seek(0))
            throw compat::FileError("cannot seek: " + file.errorString().toStdString());
    };
    rewind();
    uint32_t crc = 0;
    char block[CRC_FILE_BLOCK];
    for (;;) {
        const qint64 n = file.read(block, CRC_FILE_BLOCK);
        if (n < 0)
            throw compat::FileError("cannot read: " + file.errorString().toStdString());
        if (n == 0)
            break;
        // A short read is harmless, since only the n bytes received are counted.
        crc = crc32(reinterpret_cast<const uint8_t*>(block), n, crc);
    }
    // After a read error this is skipped.
    rewind();
    return crc;
}

QString crc32_text(uint32_t crc) {
    return hex_upper(crc, 8);
}

}  // namespace qrxv2
