/*
 * Turns a list of sizes and depths into one icon file. write_ico draws and encodes the images
 * first, because the directory that precedes them needs the byte length of each. Palette bitmaps
 * take their colours from ico_palette, whose index 0 is kept for masked pixels; nearest_index
 * depends on that and searches from 1.
 */
#include "ico_writer.h"

#include <QBuffer>
#include <QDataStream>

#include <limits>
#include <stdexcept>

namespace generator {
namespace {

constexpr int directory_header_bytes = 6;
constexpr int directory_entry_bytes = 16;
constexpr int bitmap_header_bytes = 40;
// Pixels at least this opaque are drawn by palette images; the rest are masked out.
constexpr int opaque_threshold = 128;

// Rounds a row up to whole 32-bit words, as bitmap rows require: 20 pixels at 1 bit take 4 bytes,
// 48 pixels take 8.
int row_bytes(int width, int bits_per_pixel) {
    return ((width * bits_per_pixel + 31) / 32) * 4;
}

// Compares squared RGB distances and ignores alpha. Index 0 is skipped so that a visible pixel
// never gets the masked entry; on a tie the lower index wins.
int nearest_index(const std::vector<QRgb>& palette, QRgb colour) {
    int best = 1;
    int best_distance = std::numeric_limits<int>::max();
    for (int i = 1; i < int(palette.size()); ++i) {
        const int dr = qRed(palette[i]) - qRed(colour);
        const int dg = qGreen(palette[i]) - qGreen(colour);
        const int db = qBlue(palette[i]) - qBlue(colour);
        const int distance = dr * dr + dg * dg + db * db;
        if (distance < best_distance) {
            best_distance = distance;
            best = i;
        }
    }
    return best;
}

QByteArray png_bytes(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        throw std::runtime_error("cannot encode the icon's PNG image");
    return bytes;
}

// A bitmap is stored bottom-up, after its header (whose height counts the colour rows and the
// mask rows together) and its palette; the AND mask follows the colour rows.
QByteArray bitmap_bytes(const QImage& image, int bits_per_pixel) {
    // The picture must be square, since its width also serves as the row count.
    const int size = image.width();
    const std::vector<QRgb> palette = ico_palette(bits_per_pixel);
    const int colour_row = row_bytes(size, bits_per_pixel);
    const int mask_row = row_bytes(size, 1);

    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    // The size field covers colour and mask rows: 16 pixels at 4 bits give (8 + 4) * 16 = 192
    // bytes. The zero colour count means a full palette for the depth.
    out << quint32(bitmap_header_bytes) << qint32(size) << qint32(2 * size) << quint16(1)
        << quint16(bits_per_pixel) << quint32(0) << quint32((colour_row + mask_row) * size)
        << qint32(0) << qint32(0) << quint32(0) << quint32(0);
    for (QRgb c : palette)
        out << quint8(qBlue(c)) << quint8(qGreen(c)) << quint8(qRed(c)) << quint8(0);

    const bool palette_image = !palette.empty();
    QByteArray pixels;
    QByteArray mask;
    for (int y = size - 1; y >= 0; --y) {
        QByteArray row(colour_row, '\0');
        QByteArray mask_bits(mask_row, '\0');
        for (int x = 0; x < size; ++x) {
            const QRgb pixel = image.pixel(x, y);
            // A palette entry carries no alpha, so a partly transparent pixel becomes either drawn
            // or masked. A 32-bit image keeps its alpha and masks only fully transparent pixels.
            const bool masked =
                palette_image ? qAlpha(pixel) < opaque_threshold : qAlpha(pixel) == 0;
            // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
            if (masked)
                mask_bits[x / 8] = char(mask_bits[x / 8] | (0x80 >> (x % 8)));
            if (bits_per_pixel == 32) {
                row[4 * x] = char(qBlue(pixel));
                row[4 * x + 1] = char(qGreen(pixel));
                row[4 * x + 2] = char(qRed(pixel));
                row[4 * x + 3] = char(qAlpha(pixel));
                continue;
            }
            const int index = masked ? 0 : nearest_index(palette, pixel);
            if (bits_per_pixel == 8) {
                row[x] = char(index);
            } else {
                const int shift = x % 2 == 0 ? 4 : 0;  // the left pixel is the high nibble
                // Two pixels share a byte, so the second is ORed into the zeroed row without
                // disturbing the first.
                row[x / 2] = char(row[x / 2] | (index << shift));
            }
        }
        pixels += row;
        mask += mask_bits;
    }
    return bytes + pixels + mask;
}

}  // namespace

std::vector<QRgb> ico_palette(int bits_per_pixel) {
    if (bits_per_pixel == 32)
        return {};
    if (bits_per_pixel != 4 && bits_per_pixel != 8)
        throw std::invalid_argument("palette images have 4 or 8 bits per pixel");
    // One entry is black and the other count - 1 form the ramp, so i / (count - 2) runs from
    // exactly 0 to 1. With 4 bits, i = 7 gives t = 0.5 and red 74 + 181 * 0.5 + 0.5 = 165; the
    // added 0.5 makes the truncating cast round.
    const int count = 1 << bits_per_pixel;
    const QColor teal("#4ACBD6");
    std::vector<QRgb> palette = {qRgb(0, 0, 0)};
    for (int i = 0; i < count - 1; ++i) {
        const double t = double(i) / (count - 2);
        palette.push_back(qRgb(int(teal.red() + (255 - teal.red()) * t + 0.5),
                               int(teal.green() + (255 - teal.green()) * t + 0.5),
                               int(teal.blue() + (255 - teal.blue()) * t + 0.5)));
    }
    return palette;
}

// The draw callback must return an image of the size asked for: the directory records the listed
// size, while the bitmap header takes the picture's own width.
QByteArray write_ico(const std::vector<IcoImage>& images,
                     const std::function<QImage(int pixels)>& draw) {
    std::vector<QByteArray> data;
    for (const IcoImage& image : images) {
        const QImage picture = draw(image.size);
        data.push_back(image.storage == IcoImage::Storage::Png
                           ? png_bytes(picture)
                           : bitmap_bytes(picture, image.bits_per_pixel));
    }

    QByteArray file;
    QDataStream out(&file, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out << quint16(0) << quint16(1) << quint16(images.size());
    // Image data starts right after the directory: 14 images give 6 + 16 * 14 = 230.
    quint32 offset = directory_header_bytes + directory_entry_bytes * quint32(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const IcoImage& image = images[i];
        const quint8 dimension = image.size >= 256 ? 0 : quint8(image.size);
        // The field is one byte, so 256 colours do not fit and are written as 0, as for 32-bit
        // images.
        const quint8 colours = image.bits_per_pixel == 4 ? 16 : 0;
        out << dimension << dimension << colours << quint8(0) << quint16(1)
            << quint16(image.bits_per_pixel) << quint32(data[i].size()) << offset;
        offset += quint32(data[i].size());
    }
    QByteArray images_data;
    // Must follow the order of the directory loop, which added up the offsets.
    for (const QByteArray& bytes : data) images_data += bytes;
    return file + images_data;
}

}  // namespace generator
