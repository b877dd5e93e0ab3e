#pragma once
// The modal "open one existing file" dialog of the import and update pages, behind a hook so
// that the widget tests can answer it without a modal window.
#include <QString>
#include <functional>

class QWidget;

namespace assistant {

// Gives the chosen path, or empty text when the user cancels.
using OpenFileDialog = std::function<QString(QWidget* parent, const QString& title,
                                             const QString& start_dir, const QString& filter)>;

QString choose_file_to_open(QWidget* parent, const QString& title, const QString& start_dir,
                            const QString& filter);

// Replaces the dialog (an empty function restores Qt's own). GUI thread only.
void set_open_file_dialog(OpenFileDialog dialog);

}  // namespace assistant
