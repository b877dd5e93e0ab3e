#pragma once
// Which files are taken as firmware images: the import page's rule, shared by every front end.
#include <QString>

namespace wizard {

// Firmware images are ".bin" files (the letters' case counts).
inline const QString FIRMWARE_SUFFIX = QStringLiteral(".bin");

// A name longer than its suffix that ends in ".bin", compared case-sensitively: "C:/fw/image.bin"
// is taken; "IMAGE.BIN", "readme.txt" and ".bin" alone are not.
inline bool is_firmware_image_name(const QString& path) {
    return path.size() > FIRMWARE_SUFFIX.size() &&
           path.endsWith(FIRMWARE_SUFFIX, Qt::CaseSensitive);
}

// A drag may be dropped when its text ends in ".bin" (the dropped path is judged by the name
// rule above only when "Update" takes the image).
inline bool is_firmware_drag_text(const QString& drag_text) {
    return drag_text.endsWith(FIRMWARE_SUFFIX, Qt::CaseSensitive);
}

}  // namespace wizard
