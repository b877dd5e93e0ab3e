#pragma once
// Runs one program to its end and keeps everything it printed (both streams, in order).
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace e2e {

struct ProgramRun {
    int exit_code = -1;  // -1: it crashed or had to be killed
    QString output;
};

// The bound is generous: only a hung program reaches it, and the run then reports what it had
// printed so far.
ProgramRun run_program(
    const QString& program, const QStringList& arguments,
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
    int timeout_ms = 9 * 60 * 1000);

}  // namespace e2e
