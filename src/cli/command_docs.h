#pragma once
// --help, the manual page and the bash completion, each written from the command table and the
// tables of outcomes, error kinds and exit codes.
#include <QString>

namespace cli {

QString help_text();
QString manual_page(const QString& version);
QString bash_completion();

}  // namespace cli
