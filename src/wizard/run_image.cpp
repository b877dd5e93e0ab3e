#include "wizard/run_image.h"

#include "wizard/firmware_image.h"

#include "qrx_tools/qrxv2/proto/common/crc32.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <vector>

namespace wizard {

namespace {

// The one read of the image goes in blocks of this size: the image is never held whole.
constexpr qint64 READ_BLOCK = 1 << 20;
// A checksum file is a few lines; anything larger is not one.
constexpr qint64 MAX_CHECKSUM_FILE = 64 * 1024;

}  // namespace

RunImage::RunImage(const QString& path) : path_(path) {}

std::shared_ptr<const RunImage> RunImage::take(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists())
        throw ImageUnreadableError(QStringLiteral("IMAGE %1 does not exist").arg(path));
    if (!info.isFile())
        throw ImageUnreadableError(QStringLiteral("IMAGE %1 is not a regular file").arg(path));
    auto image = std::make_shared<RunImage>(path);
    try {
        image->file_ = std::make_unique<qrxv2::compat::ReadOnlyFile>(path);
    } catch (const std::exception& e) {
        throw ImageUnreadableError(
            QStringLiteral("IMAGE %1 cannot be read: %2").arg(path, QString::fromUtf8(e.what())));
    }
    const qint64 size = image->file_->size();
    if (size == 0)
        throw ImageUnreadableError(QStringLiteral("IMAGE %1 is empty").arg(path));
    if (size > MAX_IMAGE_BYTES) {
        throw ImageUnreadableError(
            QStringLiteral("IMAGE %1 is %2 bytes, more than an upload can carry: images of 1 to "
                           "%3 bytes (4 GiB - 1) can be sent")
                .arg(path)
                .arg(size)
                .arg(MAX_IMAGE_BYTES));
    }
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    uint32_t crc = 0;
    std::vector<char> block(size_t(std::min(size, READ_BLOCK)));
    qint64 done = 0;
    try {
        while (done < size) {
            const qint64 want = std::min(size - done, qint64(block.size()));
            const qint64 got = image->file_->read_at(done, block.data(), want);
            if (got < want)
                throw ImageUnreadableError(
                    QStringLiteral("IMAGE %1 ended after %2 of its %3 bytes while it was read")
                        .arg(path)
                        .arg(done + got)
                        .arg(size));
            crc = qrxv2::crc32(reinterpret_cast<const uint8_t*>(block.data()), got, crc);
            sha256.addData(block.data(), int(got));
            done += got;
        }
    } catch (const ImageUnreadableError&) {
        throw;
    } catch (const std::exception& e) {
        throw ImageUnreadableError(
            QStringLiteral("IMAGE %1 cannot be read: %2").arg(path, QString::fromUtf8(e.what())));
    }
    image->size_ = size;
    image->crc32_ = crc;
    image->sha256_ = QString::fromLatin1(sha256.result().toHex());
    return image;
}

qint64 RunImage::read_at(qint64 offset, char* into, qint64 count) const {
    // The run's bytes end where they ended when it was taken, whatever has been added since.
    const qint64 n = std::max<qint64>(0, std::min(count, size_ - offset));
    return n == 0 ? 0 : file_->read_at(offset, into, n);
}

std::optional<QString> sha256_hex_of(const QString& text) {
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    if (!hex.match(text).hasMatch())
        return std::nullopt;
    return text.toLower();
}

std::optional<PublishedChecksum> published_checksum_beside(const QString& image_path) {
    const QString path = image_path + QLatin1String(PUBLISHED_CHECKSUM_SUFFIX);
    if (!QFileInfo::exists(path))
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ImageChecksumError(QStringLiteral("the checksum file %1 cannot be read: %2")
                                     .arg(path, file.errorString()));
    const QByteArray bytes = file.read(MAX_CHECKSUM_FILE + 1);
    const auto malformed = [&](const QString& why) {
        return ImageChecksumError(
            QStringLiteral("the checksum file %1 %2 (expected the form of sha256sum: 64 "
                           "hexadecimal digits, two blanks, the image's name)")
                .arg(path, why),
            true);
    };
    if (bytes.size() > MAX_CHECKSUM_FILE)
        throw malformed(QStringLiteral("is too large for a checksum file"));
    // "HEX  name", "HEX *name" (binary mode) or a bare "HEX"; blank lines and comments skipped.
    static const QRegularExpression line_form(
        QStringLiteral("^([0-9A-Fa-f]{64})(?:[ ][ *](.+))?$"));
    const QString image_name = QFileInfo(image_path).fileName();
    std::vector<std::pair<QString, QString>> entries;  // digest, name
    for (QString line : QString::fromUtf8(bytes).split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line.trimmed().isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QRegularExpressionMatch m = line_form.match(line);
        if (!m.hasMatch())
            throw malformed(QStringLiteral("holds a line that is not a checksum"));
        QString name = m.captured(2);
        name = name.mid(
            std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\'))) + 1);
        entries.emplace_back(m.captured(1).toLower(), name);
    }
    if (entries.empty())
        throw malformed(QStringLiteral("holds no checksum"));
    for (const auto& [digest, name] : entries)
        if (name == image_name)
            return PublishedChecksum{digest, path};
    if (entries.size() == 1)
        return PublishedChecksum{entries.front().first, path};
    throw malformed(QStringLiteral("names no file called %1").arg(image_name));
}

void check_published_checksum(const RunImage& image, const PublishedChecksum& expected) {
    if (image.sha256() == expected.sha256)
        return;
    throw ImageChecksumError(
        QStringLiteral("IMAGE %1 is not the published image: its SHA-256 is %2, but %3 gives %4")
            .arg(image.path(), image.sha256(), expected.source, expected.sha256));
}

TakenRunImage take_run_image(const RunImageWish& wish) {
    TakenRunImage taken;
    taken.unusual_name = !is_firmware_image_name(wish.path);
    if (taken.unusual_name && !wish.any_name && QFileInfo(wish.path).isFile())
        throw ImageNameError(
            QStringLiteral("IMAGE %1 does not end in \"%2\", as firmware images do")
                .arg(wish.path, FIRMWARE_SUFFIX));
    taken.image = RunImage::take(wish.path);
    try {
        if (wish.given)
            check_published_checksum(*taken.image, *wish.given);
        if (const auto beside = published_checksum_beside(wish.path))
            check_published_checksum(*taken.image, *beside);
    } catch (const ImageChecksumError& e) {
        taken.checksum_problem = e;
    }
    return taken;
}

}  // namespace wizard
