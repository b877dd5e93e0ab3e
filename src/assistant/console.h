#pragma once
// The assistant's console: plain lines, exactly as given, one per line, flushed at once so that a
// reader (a terminal, a log, a test) sees every line the moment it is written. Lines from several
// threads never interleave.
#include <QString>

namespace assistant {

// One line on standard output.
void console_line(const QString& line);

// One line on standard error (failures that end a worker).
void error_line(const QString& line);

}  // namespace assistant
