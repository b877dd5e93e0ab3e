/*
 * Builds the whole XML list in memory, then overwrites the collection file with a single write.
 */
#include "resource_collection.h"

#include <QFile>

#include <stdexcept>

namespace generator {

void write_resource_collection(const QString& qrc_path, const QStringList& file_names) {
    QByteArray text = "<RCC>\n    <qresource prefix=\"/\">\n";
    for (const QString& name : file_names)
        text += "        <file compression-algorithm=\"none\">resource/assets/" + name.toUtf8() +
                "</file>\n";
    text += "    </qresource>\n</RCC>\n";
    QFile file(qrc_path);
    // The write runs only after a successful open; an error (-1) or a short count both differ from
    // the size and throw.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        throw std::runtime_error("cannot write " + qrc_path.toStdString());
}

}  // namespace generator
