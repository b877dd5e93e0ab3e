#pragma once
// A transparent square image with a painter that draws in design units: a picture is drawn once
// at its plain size and rendered sharp at any multiple of it.
#include <QImage>
#include <QPainter>

namespace generator {

class Canvas {
public:
    // `design_size` units map onto `pixels` pixels.
    Canvas(int pixels, qreal design_size);
    QPainter& painter() { return painter_; }
    // Ends painting; the result is 8-bit RGBA, not premultiplied (as the PNG files store it).
    QImage finish();

private:
    QImage image_;
    QPainter painter_;
};

// A round-capped pen of `width` design units.
QPen round_pen(const QColor& colour, qreal width);

}  // namespace generator
