#pragma once
// The application icon: its picture and the layout of its Windows icon file.
#include <QByteArray>
#include <QImage>

#include <vector>

#include "ico_writer.h"

namespace generator {

// A teal rounded square with a white disc holding a teal upward arrow, `pixels` square.
QImage draw_app_icon(int pixels);

// The fourteen images of the icon file, in file order.
const std::vector<IcoImage>& app_icon_images();

// The whole icon file.
QByteArray app_icon_file();

}  // namespace generator
