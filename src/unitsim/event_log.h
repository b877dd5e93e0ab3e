#pragma once
// The simulator's log: one plain line per event on standard output, failures on standard error.
// Safe to call from any thread; every line is flushed at once so that a watching test sees it.
#include <QString>

namespace unitsim {

void log_event(const QString& line);
void log_failure(const QString& line);

}  // namespace unitsim
