#pragma once
// Starting the program again for a new run: the running process gives way to a new instance of
// the same executable with the same arguments. POSIX replaces the process image in place; Windows
// starts the new instance and then leaves.
#include <QStringList>

namespace assistant {

// Keeps the argument list exactly as the process received it (QApplication takes its own options
// out of argv). Called by the entry point before the application object is made.
void keep_program_arguments(int argc, char** argv);

// The kept arguments, or the application's own view of them when none were kept. The first entry
// is the program name as it was called.
QStringList program_arguments();

// Does not return when the new instance starts; throws compat::OSError when it cannot be started.
void restart_program();

}  // namespace assistant
