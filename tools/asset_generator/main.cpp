// Draws the assistant's pictures and icon and writes them into the source tree, where they are
// committed: the pictures at three sizes with the resource collection that lists them, and the
// icon module with the icon file as base64 text.
//   sarn-asset-generator [source directory]
#include <QCoreApplication>
#include <QDir>
#include <QImageWriter>
#include <QStringList>

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "app_icon.h"
#include "icon_source.h"
#include "pictures.h"
#include "resource_collection.h"

namespace {

void write_png(const QImage& image, const QString& path) {
    QImageWriter writer(path, "PNG");
    if (!writer.write(image))
        throw std::runtime_error("cannot write " + path.toStdString() + ": " +
                                 writer.errorString().toStdString());
}

void generate(const QString& source_dir) {
    const QDir assistant(source_dir + QStringLiteral("/src/assistant"));
    const QString assets = assistant.filePath(QStringLiteral("forms/resource/assets"));
    if (!QDir().mkpath(assets))
        throw std::runtime_error("cannot create " + assets.toStdString());

    QStringList file_names;
    for (const generator::Picture& picture : generator::pictures()) {
        for (int scale = 1; scale <= 3; ++scale) {
            const QString name = generator::picture_file_name(picture, scale);
            write_png(picture.draw(picture.plain_size * scale), assets + '/' + name);
            file_names << name;
        }
    }
    generator::write_resource_collection(
        assistant.filePath(QStringLiteral("forms/my_resources.qrc")), file_names);
    generator::write_icon_source(assistant.path(), generator::app_icon_file());
    std::printf("wrote %d pictures, the resource collection and the icon into %s\n",
                int(file_names.size()), qPrintable(QDir::toNativeSeparators(assistant.path())));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString source_dir = args.size() > 1 ? args[1] : QStringLiteral(SARN_SOURCE_DIR);
    try {
        generate(source_dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sarn-asset-generator: %s\n", e.what());
        return 1;
    }
    return 0;
}
