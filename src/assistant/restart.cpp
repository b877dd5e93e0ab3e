// The platform spot of the restart: execv on POSIX, start-detached-then-leave on Windows.
#include "restart.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#ifdef Q_OS_WIN
#include <QProcess>
#else
#include <unistd.h>
#include <cerrno>
#include <cstring>
#endif

namespace assistant {

namespace {
// Guards kept_arguments, which is written and read through the two functions below.
std::mutex arguments_mutex;
std::optional<QStringList> kept_arguments;
}  // namespace

// Decodes with the local 8-bit encoding, the same one restart_program() uses to turn the arguments
// back into bytes.
void keep_program_arguments(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    std::lock_guard lock(arguments_mutex);
    kept_arguments = arguments;
}

QStringList program_arguments() {
    std::lock_guard lock(arguments_mutex);
    // Tests whether a list was kept, not whether it has entries: a kept empty list is returned as
    // it is.
    if (kept_arguments)
        return *kept_arguments;
    return QCoreApplication::arguments();
}

void restart_program() {
    const QString executable = QCoreApplication::applicationFilePath();
    const QStringList arguments = program_arguments();
    // Whatever the old instance has printed must be out before the new one takes over.
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef Q_OS_WIN
    // startDetached() takes the program separately, so the first entry is dropped: {"app", "-x"}
    // passes on {"-x"}.
    if (!QProcess::startDetached(executable, arguments.mid(1)))
        throw qrxv2::compat::OSError("cannot start " + executable.toStdString());
    // Uploads still running end with this instance.
    std::_Exit(0);
#else
    std::vector<std::string> owned;
    for (const QString& argument : arguments) owned.push_back(argument.toLocal8Bit().toStdString());
    if (owned.empty())
        owned.push_back(executable.toLocal8Bit().toStdString());
    // These pointers refer into the strings of owned, which must not change or go until execv has
    // been called.
    std::vector<char*> argv;
    for (std::string& argument : owned) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const QByteArray path = QFile::encodeName(executable);
    ::execv(path.constData(), argv.data());
    // execv returns only on failure. errno is copied at once, because building the message could
    // overwrite it.
    const int error = errno;
    throw qrxv2::compat::OSError("cannot restart " + path.toStdString() + ": " +
                                 std::strerror(error));
#endif
}

}  // namespace assistant
