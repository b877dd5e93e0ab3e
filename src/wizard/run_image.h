#pragma once
// The image of one update run, taken once: opened when the run starts, read whole once for its
// size, CRC-32 and SHA-256, and held open until the run ends. Every upload of the run reads its
// bytes through this one read-only handle, never through the path again, so a file renamed over
// the path or the path removed changes nothing (on Windows the handle also keeps anyone from
// writing, replacing or removing the file); a file rewritten in place is caught by each upload's
// running CRC-32 before its last chunk goes out (qrxv2::InputSource).
#include "qrx_tools/qrxv2/proto/common/transaction.h"
#include "qrx_tools/qrxv2/proto/compat/read_only_file.h"
#include "qrx_tools/qrxv2/proto/error/error_kind.h"

#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

namespace wizard {

// An upload's length and cursors travel in 32-bit fields.
inline constexpr qint64 MAX_IMAGE_BYTES = 4294967295;
// The published checksum beside an image: IMAGE.sha256.
inline constexpr const char* PUBLISHED_CHECKSUM_SUFFIX = ".sha256";

// The image cannot be used: missing, not a file, unreadable, empty or too large (kind `file`).
class ImageUnreadableError : public std::runtime_error, public qrxv2::Error {
public:
    explicit ImageUnreadableError(const QString& message)
        : std::runtime_error(message.toStdString()), Error(qrxv2::ErrorKind::file) {}
};

// The image exists but its name is not a firmware image's (kind `file`).
class ImageNameError : public ImageUnreadableError {
public:
    using ImageUnreadableError::ImageUnreadableError;
};

// The image is not the one its published checksum names, or that checksum cannot be read
// (kind `image_checksum_mismatch`).
class ImageChecksumError : public std::runtime_error, public qrxv2::Error {
public:
    explicit ImageChecksumError(const QString& message, bool unreadable_checksum = false)
        : std::runtime_error(message.toStdString()),
          Error(qrxv2::ErrorKind::image_checksum_mismatch),
          unreadable_checksum_(unreadable_checksum) {}
    // The checksum file could not be read as one (rather than naming another image).
    bool unreadable_checksum() const { return unreadable_checksum_; }

private:
    bool unreadable_checksum_;
};

class RunImage final : public qrxv2::InputSource {
public:
    // Opens and reads the image; throws ImageUnreadableError with a message that names the path
    // (and, for a size out of range, the limit).
    static std::shared_ptr<const RunImage> take(const QString& path);

    QString name() const override { return path_; }
    qint64 size() const override { return size_; }
    uint32_t crc32() const override { return crc32_; }
    qint64 read_at(qint64 offset, char* into, qint64 count) const override;

    const QString& path() const { return path_; }
    // Lower-case hexadecimal, 64 digits.
    const QString& sha256() const { return sha256_; }

    explicit RunImage(const QString& path);  // use take()

private:
    QString path_;
    std::unique_ptr<qrxv2::compat::ReadOnlyFile> file_;
    qint64 size_ = 0;
    uint32_t crc32_ = 0;
    QString sha256_;
};

// The SHA-256 that a maker published for the image, and where it came from.
struct PublishedChecksum {
    QString sha256;  // lower-case hexadecimal
    QString source;  // the .sha256 file's path, or "--sha256"
};

// 64 hexadecimal digits, in lower case; absent for anything else.
std::optional<QString> sha256_hex_of(const QString& text);

// IMAGE.sha256 beside the image, read in the form sha256sum writes ("HEX  name" or
// "HEX *name", one line per file; the line naming the image, or the only one). Absent when
// there is no such file; ImageChecksumError when it cannot be read or holds no checksum for it.
std::optional<PublishedChecksum> published_checksum_beside(const QString& image_path);

// ImageChecksumError naming both digests when the image's SHA-256 is not `expected`'s.
void check_published_checksum(const RunImage& image, const PublishedChecksum& expected);

// What a front end asks of the run's image.
struct RunImageWish {
    QString path;
    // Take a file whose name is not a firmware image's all the same (the updater's --force).
    bool any_name = false;
    // A SHA-256 the user gave for it (the updater's --sha256).
    std::optional<PublishedChecksum> given = std::nullopt;
};

struct TakenRunImage {
    std::shared_ptr<const RunImage> image;
    // Its name is not a firmware image's: taken only because any_name was asked.
    bool unusual_name = false;
    // A published checksum that does not hold, or that cannot be read: the run must not start.
    // Given back rather than thrown, so that the caller can still say what the image is.
    std::optional<ImageChecksumError> checksum_problem;
};

// Takes the run's image: the name rule (for a file that exists: another one is first told
// about its name, not its content), then the image itself (RunImage::take: its size, CRC-32,
// SHA-256 and the handle every upload reads), then every published checksum (the one given,
// then IMAGE.sha256 beside it). Throws ImageNameError or ImageUnreadableError.
TakenRunImage take_run_image(const RunImageWish& wish);

}  // namespace wizard
