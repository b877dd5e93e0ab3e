#pragma once
// The firmware image the walk chooses, and the facts by which a stored copy is compared with it.
#include <QString>
#include <cstdint>
#include <optional>

namespace walk {

struct ImageFacts {
    QString path;
    qint64 size = 0;
    uint32_t crc32 = 0;
};

// Writes `size` bytes of repeatable noise (so no two chunks look alike) to `path`.
ImageFacts make_image(const QString& path, qint64 size);
// Size and CRC-32 of an existing file; nothing when it does not exist or cannot be read.
std::optional<ImageFacts> read_image_facts(const QString& path);
// True when both files hold exactly the same bytes.
bool same_bytes(const QString& a, const QString& b);

}  // namespace walk
