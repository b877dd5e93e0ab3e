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

// Every image the reader holds, each as one size of the icon. Reading them all now means the
// icon never goes back to its source, which may be gone by then.
QIcon read_all_images(QImageReader& reader) {
    QIcon icon;
    for (int index = 0; index < reader.imageCount(); ++index) {
        QImage image;
        if (reader.jumpToImage(index) && reader.read(&image)) {
            icon.addPixmap(QPixmap::fromImage(image));
        }
    }
    return icon;
}

QIcon icon_from_memory(const QByteArray& ico) {
    QBuffer buffer;
    buffer.setData(ico);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ico");
    return read_all_images(reader);
}

// Writes the icon file, reads all its images and deletes it. A null icon means the file could
// not be written or read.
QIcon icon_through_file(const QByteArray& ico, const QDir& dir) {
    QTemporaryFile file(dir.filePath(QStringLiteral("sarn-k7-icon-XXXXXX.ico")));
    if (!file.open())
        return {};
    const bool written = file.write(ico) == ico.size();
    file.close();
    QIcon icon;
    if (written) {
        // The reader lets go of the file before it is deleted (Windows refuses to delete an open
        // file).
        QImageReader reader(file.fileName(), "ico");
        icon = read_all_images(reader);
    }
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
    app.setWindowIcon(icon_from_ico(QByteArray::fromBase64(Icon::base64()), QDir::current()));
}

}  // namespace assistant
