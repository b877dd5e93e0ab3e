/*
 * Draws the assistant's pictures from vector shapes and lists them in a table that pairs a base
 * name and plain size with a drawing function. Each function opens its Canvas with a design size
 * equal to that plain size, so one design unit is one pixel at scale 1 and larger scales only
 * change the pixel count passed in. Coordinates and pen widths are therefore all in plain-size
 * pixels.
 */
#include "pictures.h"

#include <QPainterPath>

#include "canvas.h"

namespace generator {
namespace {

const QColor light_grey("#C5CCD6");
const QColor error_red("#FF2954");
const QColor focus_teal("#10C1D0");
const QColor note_grey("#9AA1AD");
const QColor dark_grey("#5F6B73");

// A cloud outline with an upward arrow rising through a gap in its bottom edge.
QImage draw_upload(int pixels) {
    Canvas canvas(pixels, 60);
    QPainter& p = canvas.painter();
    QPainterPath cloud;
    cloud.addRoundedRect(QRectF(8, 26, 44, 18), 9, 9);
    QPainterPath top;
    top.addEllipse(QPointF(31, 25), 12, 12);
    QPainterPath left;
    left.addEllipse(QPointF(19, 30), 8, 8);
    QPainterPath right;
    right.addEllipse(QPointF(42, 31), 9, 9);
    // Merging the four shapes leaves only the outer contour; stroked separately, their arcs would
    // also show inside the cloud.
    cloud = cloud.united(top).united(left).united(right).simplified();
    p.setPen(round_pen(light_grey, 2.2));
    p.drawPath(cloud);
    // Open the bottom edge where the arrow passes.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    // The bottom edge lies at y = 44 and its 2.2-wide stroke spans 42.9 to 45.1, so this rectangle
    // cuts it completely, 4 units to each side of the arrow at x = 30.
    p.fillRect(QRectF(26, 40, 8, 8), Qt::transparent);
    // Without this the arrow would erase pixels too, as the Clear mode ignores the pen colour.
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setPen(round_pen(light_grey, 2.2));
    p.drawLine(QPointF(30, 53), QPointF(30, 31));
    p.drawPolyline(QPolygonF({QPointF(24.5, 36.5), QPointF(30, 31), QPointF(35.5, 36.5)}));
    return canvas.finish();
}

// A red exclamation mark in a red circle.
QImage draw_error_mark(int pixels) {
    Canvas canvas(pixels, 20);
    QPainter& p = canvas.painter();
    p.setPen(round_pen(error_red, 1.5));
    // Half the pen width lies outside the radius: 8.5 + 0.75 = 9.25 stays within the 10 units to
    // the edge.
    p.drawEllipse(QPointF(10, 10), 8.5, 8.5);
    p.setPen(round_pen(error_red, 1.7));
    p.drawLine(QPointF(10, 5.5), QPointF(10, 11.3));
    // The dot is filled without a pen, which would otherwise add 0.85 to its radius.
    p.setPen(Qt::NoPen);
    p.setBrush(error_red);
    p.drawEllipse(QPointF(10, 14.4), 1.05, 1.05);
    return canvas.finish();
}

// A teal tick in a teal circle.
QImage draw_tick(int pixels) {
    Canvas canvas(pixels, 36);
    QPainter& p = canvas.painter();
    p.setPen(round_pen(focus_teal, 2));
    p.drawEllipse(QPointF(18, 18), 16, 16);
    p.setPen(round_pen(focus_teal, 2.4));
    p.drawPolyline(QPolygonF({QPointF(11, 18.5), QPointF(16, 23.5), QPointF(25.5, 13.5)}));
    return canvas.finish();
}

// Four curves run from the left corner over the top to the right corner and back underneath. The
// control points beside the top and bottom share their height, so the lids are smooth there and
// pointed only at the corners.
QPainterPath eye_outline() {
    QPainterPath eye;
    eye.moveTo(2, 12);
    eye.cubicTo(5, 7, 8.5, 5.5, 12, 5.5);
    eye.cubicTo(15.5, 5.5, 19, 7, 22, 12);
    eye.cubicTo(19, 17, 15.5, 18.5, 12, 18.5);
    eye.cubicTo(8.5, 18.5, 5, 17, 2, 12);
    return eye;
}

// Leaves the painter with no pen and a solid brush, so a caller that goes on drawing lines must
// set its own pen.
void draw_eye(QPainter& p, const QColor& colour) {
    p.setPen(round_pen(colour, 1.6));
    p.setBrush(Qt::NoBrush);
    p.drawPath(eye_outline());
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(QPointF(12, 12), 3, 3);
}

// A teal open eye: the password is shown.
QImage draw_visible(int pixels) {
    Canvas canvas(pixels, 24);
    draw_eye(canvas.painter(), focus_teal);
    return canvas.finish();
}

// A grey eye struck through: the password is hidden.
QImage draw_invisible(int pixels) {
    Canvas canvas(pixels, 24);
    QPainter& p = canvas.painter();
    draw_eye(p, note_grey);
    // A clear margin on each side of the stroke keeps it readable at 24 pixels.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    // Only the width counts in Clear mode. The 4.4-wide cut under the 1.6-wide stroke leaves (4.4
    // - 1.6) / 2 = 1.4 clear units on each side.
    p.setPen(round_pen(Qt::transparent, 4.4));
    p.drawLine(QPointF(4, 20), QPointF(20, 4));
    // Normal blending must return before the visible stroke is drawn along the same line.
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setPen(round_pen(note_grey, 1.6));
    p.drawLine(QPointF(4, 20), QPointF(20, 4));
    return canvas.finish();
}

// A dark grey cross.
QImage draw_close(int pixels) {
    Canvas canvas(pixels, 26);
    QPainter& p = canvas.painter();
    p.setPen(round_pen(dark_grey, 2));
    p.drawLine(QPointF(7, 7), QPointF(19, 19));
    p.drawLine(QPointF(19, 7), QPointF(7, 19));
    return canvas.finish();
}

}  // namespace

const std::vector<Picture>& pictures() {
    static const std::vector<Picture> all = {
        {QStringLiteral("Upload"), 60, draw_upload},
        {QString::fromUtf8("Failed备份"), 20, draw_error_mark},
        {QString::fromUtf8("Failed备份 2"), 36, draw_tick},
        {QStringLiteral("Visible"), 24, draw_visible},
        {QStringLiteral("Invisible"), 24, draw_invisible},
        {QStringLiteral("Close"), 26, draw_close},
    };
    return all;
}

QString picture_file_name(const Picture& picture, int scale) {
    const QString suffix = scale == 1 ? QString() : QStringLiteral("@%1x").arg(scale);
    return picture.base_name + suffix + QStringLiteral(".png");
}

}  // namespace generator
