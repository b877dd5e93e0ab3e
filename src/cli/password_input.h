#pragma once
// The account's password: typed on the terminal without echo, or the first line of standard
// input. It is never taken from the command line, and never printed or written anywhere.
#include "arguments.h"

#include <QString>

namespace cli {

// Throws UsageError when there is no password to read (standard input is empty, or is no
// terminal and --password-stdin was not given).
QString read_password(bool from_stdin, const QString& email);

}  // namespace cli
