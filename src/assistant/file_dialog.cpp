/*
 * Passes the question to the installed function if there is one, and otherwise opens Qt's own
 * dialog.
 */
#include "file_dialog.h"

#include <QFileDialog>

namespace assistant {

namespace {
OpenFileDialog& installed_dialog() {
    // Starts empty, so Qt's dialog answers until set_open_file_dialog stores a function.
    static OpenFileDialog dialog;
    return dialog;
}
}  // namespace

QString choose_file_to_open(QWidget* parent, const QString& title, const QString& start_dir,
                            const QString& filter) {
    if (installed_dialog())
        return installed_dialog()(parent, title, start_dir, filter);
    return QFileDialog::getOpenFileName(parent, title, start_dir, filter);
}

void set_open_file_dialog(OpenFileDialog dialog) {
    installed_dialog() = std::move(dialog);
}

}  // namespace assistant
