#pragma once
// Writes the icon module of the assistant (icon.h, icon.cpp): the icon file as base64 text.
#include <QByteArray>
#include <QString>

namespace generator {

// Writes `directory`/icon.h and `directory`/icon.cpp holding `ico_file` in base64.
void write_icon_source(const QString& directory, const QByteArray& ico_file);

}  // namespace generator
