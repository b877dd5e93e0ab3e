#pragma once
// The six pictures of the image collection, each drawn at its plain size and at two and three
// times that size.
#include <QImage>
#include <QString>

#include <functional>
#include <vector>

namespace generator {

struct Picture {
    QString base_name;
    int plain_size;  // square, in pixels
    std::function<QImage(int pixels)> draw;
};

const std::vector<Picture>& pictures();

// "Upload.png", "Upload@2x.png", "Upload@3x.png" for scales 1, 2, 3.
QString picture_file_name(const Picture& picture, int scale);

}  // namespace generator
