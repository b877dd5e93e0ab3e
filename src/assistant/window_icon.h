#pragma once
// The application's window icon. Qt reads a multi-image Windows icon completely only from a
// file, so on Windows the built-in ICO bytes are written to a temporary ".ico" file in the working
// directory, read, and the file is deleted at once. Other systems set no window icon.
#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QIcon>

namespace assistant {

bool running_on_windows();

// Every image of `ico`, read through a temporary ".ico" file in `dir` that is gone again when
// this returns. When the file cannot be written or read, the images are read from memory.
QIcon icon_from_ico(const QByteArray& ico, const QDir& dir);

// On Windows, sets the application's window icon from the built-in icon through a temporary file
// in the current working directory; elsewhere does nothing.
void install_window_icon(QApplication& app);

}  // namespace assistant
