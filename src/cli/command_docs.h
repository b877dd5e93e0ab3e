#pragma once
// --help, the manual page and the bash completion, each written from the command table and the
// tables of outcomes, error kinds and exit codes.
#include <QString>

namespace cli {

// Without a command, a summary of the commands; with one, that command's usage and options.
QString help_text(const QString& command = {});
QString manual_page(const QString& version);
// The manual page as plain text (for a system without man, such as Windows), 80 columns wide.
QString manual_text(const QString& version);
QString bash_completion();

}  // namespace cli
