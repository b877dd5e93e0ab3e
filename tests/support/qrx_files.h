#pragma once
// Test files of a given size with content that differs at every offset, written block by block.
#include <zlib.h>
#include <QFile>
#include <QString>
#include <algorithm>
#include <cstdint>

namespace test {

inline char pattern_byte(qint64 i) {
    return char((i * 131 + (i >> 9) * 7 + 3) & 0xFF);
}

inline QByteArray pattern_bytes(qint64 size) {
    QByteArray b(int(size), '\0');
    for (qint64 i = 0; i < size; ++i) b[int(i)] = pattern_byte(i);
    return b;
}

// Writes `size` pattern bytes to path; returns false when the file cannot be written.
inline bool write_pattern_file(const QString& path, qint64 size) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(1 << 16, '\0');
    for (qint64 pos = 0; pos < size; pos += block.size()) {
        const int n = int(std::min<qint64>(block.size(), size - pos));
        for (int i = 0; i < n; ++i) block[i] = pattern_byte(pos + i);
        if (f.write(block.constData(), n) != n)
            return false;
    }
    return true;
}

// CRC-32 of a whole file, computed with zlib apart from the library under test.
inline uint32_t zlib_file_crc(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    uLong crc = ::crc32(0, nullptr, 0);
    while (!f.atEnd()) {
        const QByteArray block = f.read(1 << 16);
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(block.constData()), uInt(block.size()));
    }
    return uint32_t(crc);
}

}  // namespace test
