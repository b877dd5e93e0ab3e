/*
 * Makes the firmware image for a walk and gives the means to compare a stored copy with it: size
 * and CRC-32 as a quick check, then the bytes themselves. Files are handled in blocks, so a large
 * image need not fit in memory.
 */
#include "firmware_image.h"

#include "line_process.h"
#include "qrx_tools/qrxv2/proto/common/crc32.h"

#include <QFile>
#include <random>

namespace walk {

namespace {
constexpr qint64 BLOCK = 64 * 1024;
}

ImageFacts make_image(const QString& path, qint64 size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw WalkError("cannot write the image " + path.toStdString());
    // The fixed seed gives the same bytes for the same size in each run.
    std::mt19937 noise(0x5A4E7B1Du);
    ImageFacts facts{path, size, 0};
    QByteArray block;
    for (qint64 written = 0; written < size; written += block.size()) {
        // The last block may be shorter: 150000 bytes are written as 65536, 65536 and 18928.
        block.resize(int(std::min(BLOCK, size - written)));
        for (char& byte : block) byte = char(noise() & 0xFF);
        // Feeds the previous result back in, so the CRC runs on across blocks.
        facts.crc32 = qrxv2::crc32(block, facts.crc32);
        if (file.write(block) != block.size())
            throw WalkError("cannot write the image " + path.toStdString());
    }
    return facts;
}

std::optional<ImageFacts> read_image_facts(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return ImageFacts{path, file.size(), qrxv2::crc32_file(file)};
}

bool same_bytes(const QString& a, const QString& b) {
    QFile first(a);
    QFile second(b);
    if (!first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly) ||
        first.size() != second.size()) {
        return false;
    }
    while (!first.atEnd()) {
        if (first.read(BLOCK) != second.read(BLOCK))
            return false;
    }
    return true;
}

}  // namespace walk
