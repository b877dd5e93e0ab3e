#pragma once
// Writes the resource collection file that lists every picture for Qt's resource compiler.
#include <QString>
#include <QStringList>

namespace generator {

// `file_names` lie under resource/assets/ next to the collection file; each is stored as it is
// (PNG data gains nothing from a second compression, and raw data is read without unpacking).
void write_resource_collection(const QString& qrc_path, const QStringList& file_names);

}  // namespace generator
