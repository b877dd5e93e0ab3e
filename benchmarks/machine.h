#pragma once
// A description of the machine a benchmark ran on, for the results file.
#include <QString>

namespace bench {

// Markdown lines: processor, cores, memory, operating system, compiler, libraries.
QString describe_machine();

}  // namespace bench
