#pragma once
// Windows icon (ICO) files: a directory of images, each a device-independent bitmap with an AND
// mask (4-bit and 8-bit palette images, 32-bit images with alpha) or a PNG file.
#include <QByteArray>
#include <QImage>

#include <functional>
#include <vector>

namespace generator {

struct IcoImage {
    enum class Storage { Bitmap, Png };
    int size;            // square, in pixels (256 is written as 0 in the directory)
    int bits_per_pixel;  // 4, 8 or 32
    Storage storage;
};

// Writes the file; `draw` renders the picture at a given pixel size.
QByteArray write_ico(const std::vector<IcoImage>& images,
                     const std::function<QImage(int pixels)>& draw);

// The colours of a palette image: black first (what masked pixels hold), then an even ramp from
// the icon's teal to white, which covers every colour the artwork blends.
std::vector<QRgb> ico_palette(int bits_per_pixel);

}  // namespace generator
