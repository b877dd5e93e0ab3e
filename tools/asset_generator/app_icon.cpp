/*
 * Draws the icon on a 256-unit canvas and packs renderings of it into one icon file. The table of
 * sizes and depths goes to write_ico with the drawing function, which is called back once per
 * entry. Each size is therefore drawn afresh from the shapes, not scaled down from a larger image.
 */
#include "app_icon.h"

#include <QPainterPath>

#include "canvas.h"

namespace generator {

QImage draw_app_icon(int pixels) {
    const QColor teal("#4ACBD6");
    Canvas canvas(pixels, 256);
    QPainter& p = canvas.painter();
    p.setPen(Qt::NoPen);
    p.setBrush(teal);
    p.drawRoundedRect(QRectF(8, 8, 240, 240), 52, 52);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(128, 128), 84, 84);
    p.setPen(round_pen(teal, 24));
    p.drawLine(QPointF(128, 178), QPointF(128, 86));
    p.drawPolyline(QPolygonF({QPointF(90, 122), QPointF(128, 84), QPointF(166, 122)}));
    return canvas.finish();
}

const std::vector<IcoImage>& app_icon_images() {
    using S = IcoImage::Storage;
    // Built on the first call, then shared by reference.
    static const std::vector<IcoImage> images = {
        {32, 4, S::Bitmap},  {16, 4, S::Bitmap},  {48, 8, S::Bitmap},   {32, 8, S::Bitmap},
        {16, 8, S::Bitmap},  {256, 32, S::Png},   {128, 32, S::Bitmap}, {64, 32, S::Bitmap},
        {48, 32, S::Bitmap}, {40, 32, S::Bitmap}, {32, 32, S::Bitmap},  {24, 32, S::Bitmap},
        {20, 32, S::Bitmap}, {16, 32, S::Bitmap},
    };
    return images;
}

QByteArray app_icon_file() {
    return write_ico(app_icon_images(), draw_app_icon);
}

}  // namespace generator
