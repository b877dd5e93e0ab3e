/*
 * Sets up an antialiased painter scaled to design units and hands back the image once painting has
 * ended.
 */
#include "canvas.h"

namespace generator {

Canvas::Canvas(int pixels, qreal design_size)
    : image_(pixels, pixels, QImage::Format_ARGB32_Premultiplied) {
    // A new QImage holds uninitialised pixels, so it must be cleared first.
    image_.fill(Qt::transparent);
    painter_.begin(&image_);
    painter_.setRenderHint(QPainter::Antialiasing);
    painter_.scale(pixels / design_size, pixels / design_size);
}

QImage Canvas::finish() {
    painter_.end();
    return image_.convertToFormat(QImage::Format_ARGB32);
}

QPen round_pen(const QColor& colour, qreal width) {
    return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

}  // namespace generator
