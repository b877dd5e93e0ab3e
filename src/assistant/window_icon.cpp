#include "window_icon.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QOperatingSystemVersion>
#include <QPixmap>
#include <QTemporaryFile>

#include "icon.h"

namespace assistant {

namespace {

QIcon icon_from_memory(const QByteArray& ico) {
    QBuffer buffer;
    buffer.setData(ico);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ico");
    QIcon icon;
    QImage image;
    while (reader.read(&image)) icon.addPixmap(QPixmap::fromImage(image));
    return icon;
}

// Writes the icon file, reads all its images (QIcon does so when the file is added) and deletes
// it. A null icon means the file could not be written or read.
QIcon icon_through_file(const QByteArray& ico, const QDir& dir) {
    QTemporaryFile file(dir.filePath(QStringLiteral("sarn-k7-icon-XXXXXX.ico")));
    if (!file.open())
        return {};
    const bool written = file.write(ico) == ico.size();
    file.close();
    QIcon icon;
    if (written)
        icon = QIcon(file.fileName());
    file.remove();
    return icon;
}

}  // namespace

bool running_on_windows() {
    return QOperatingSystemVersion::currentType() == QOperatingSystemVersion::Windows;
}

QIcon icon_from_ico(const QByteArray& ico, const QDir& dir) {
    QIcon icon = icon_through_file(ico, dir);
    if (icon.isNull())
        icon = icon_from_memory(ico);
    return icon;
}

void install_window_icon(QApplication& app) {
    if (!running_on_windows())
        return;
    app.setWindowIcon(icon_from_ico(Icon::bytes(), QDir::current()));
}

}  // namespace assistant
