#pragma once
// Writing a file the user named (the report of --output): written aside in the same folder and
// moved onto the name in one step, so a reader never sees half of it, and whatever was at the name
// (a symbolic link too) is replaced itself: no other file is ever written.
#include <QByteArray>
#include <QString>

namespace cli {

// Empty on success, else why the file could not be written.
QString write_file_in_place(const QString& path, const QByteArray& bytes);

}  // namespace cli
