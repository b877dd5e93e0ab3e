// sarn-icon-export: writes the application icon, which the program carries as base64 text, as
// the files an installation needs: the Windows icon file itself and its 256 x 256 image, which
// the file stores as PNG, for the desktop entry.
//   sarn-icon-export <out.ico> <out.png>
#include "icon.h"

#include <QByteArray>
#include <QFile>
#include <QtEndian>

#include <cstdio>

namespace {

constexpr int HEADER_SIZE = 6;
constexpr int ENTRY_SIZE = 16;
const QByteArray PNG_SIGNATURE("\x89PNG\r\n\x1a\n", 8);

bool write_file(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

quint32 read_u32(const QByteArray& bytes, int at) {
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}

// The largest image stored as PNG (the 256 x 256 one), or nothing.
QByteArray largest_png(const QByteArray& ico) {
    if (ico.size() < HEADER_SIZE)
        return {};
    const int count = qFromLittleEndian<quint16>(ico.constData() + 4);
    QByteArray best;
    for (int i = 0; i < count; ++i) {
        const int entry = HEADER_SIZE + i * ENTRY_SIZE;
        if (entry + ENTRY_SIZE > ico.size())
            return {};
        const quint32 size = read_u32(ico, entry + 8);
        const quint32 offset = read_u32(ico, entry + 12);
        if (quint64(offset) + size > quint64(ico.size()))
            return {};
        const QByteArray image = ico.mid(int(offset), int(size));
        if (image.startsWith(PNG_SIGNATURE) && image.size() > best.size())
            best = image;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: sarn-icon-export <out.ico> <out.png>\n", stderr);
        return 2;
    }
    const QByteArray ico = QByteArray::fromBase64(assistant::Icon::base64());
    const QByteArray png = largest_png(ico);
    if (png.isEmpty()) {
        std::fputs("sarn-icon-export: the icon holds no PNG image\n", stderr);
        return 1;
    }
    for (const auto& [path, bytes] : {std::pair{argv[1], ico}, std::pair{argv[2], png}}) {
        if (!write_file(QString::fromLocal8Bit(path), bytes)) {
            std::fprintf(stderr, "sarn-icon-export: cannot write %s\n", path);
            return 1;
        }
    }
    return 0;
}
