#include "virtual_display.h"

#include "line_process.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>

namespace walk {

namespace {
// The walk picks the display number and the server takes its lock file: Xvfb takes none when it
// picks a number itself (-displayfd), and inside a private network namespace (where the demo runs
// the walk) it would pick :0 and replace the socket file of the display :0 outside, the user's own.
// These numbers stay clear of the test runner's (from :99).
constexpr int FIRST_DISPLAY = 200;
constexpr int LAST_DISPLAY = 299;
constexpr int START_TIMEOUT_MS = 60000;

// Large enough for the login window, the wizard and the file dialog side by side; 24-bit colour,
// so that screenshots show the forms' colours exactly. -noreset: otherwise the server resets
// whenever its last client leaves (between the walk's helpers, or when the assistant restarts)
// and refuses the connections that arrive meanwhile.
QStringList server_arguments(int number) {
    return {QStringLiteral(":%1").arg(number), QStringLiteral("-screen"),   QStringLiteral("0"),
            QStringLiteral("1280x1024x24"),    QStringLiteral("-nolisten"), QStringLiteral("tcp"),
            QStringLiteral("-noreset")};
}

QString lock_file(int number) {
    return QStringLiteral("/tmp/.X%1-lock").arg(number);
}

QString socket_file(int number) {
    return QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
}

// The lock file names the process that holds the display.
bool locked_by(int number, qint64 process) {
    QFile lock(lock_file(number));
    return lock.open(QIODevice::ReadOnly) && lock.readAll().trimmed().toLongLong() == process;
}
}  // namespace

VirtualDisplay::~VirtualDisplay() {
    close();
}

void VirtualDisplay::start() {
    for (int number = FIRST_DISPLAY; number <= LAST_DISPLAY; ++number) {
        if (QFileInfo::exists(lock_file(number)))
            continue;
        if (start_on(number)) {
            name_ = QStringLiteral(":%1").arg(number);
            return;
        }
    }
    throw WalkError("Xvfb found no free display from :" + std::to_string(FIRST_DISPLAY) +
                    " to :" + std::to_string(LAST_DISPLAY));
}

bool VirtualDisplay::start_on(int number) {
    server_.setProcessChannelMode(QProcess::SeparateChannels);
    server_.start(QStringLiteral("Xvfb"), server_arguments(number));
    if (!server_.waitForStarted(START_TIMEOUT_MS)) {
        throw WalkError("cannot start Xvfb (Debian package xvfb): " +
                        server_.errorString().toStdString());
    }
    // The server writes the lock file, then makes its socket file; a client that connects from
    // then on is served once the server has set itself up.
    const QDeadlineTimer deadline(START_TIMEOUT_MS);
    while (!(locked_by(number, server_.processId()) && QFileInfo::exists(socket_file(number)))) {
        if (server_.waitForFinished(100))
            return false;  // another server took the number first
        if (deadline.hasExpired()) {
            throw WalkError("Xvfb did not start: " +
                            server_.readAllStandardError().right(2000).toStdString());
        }
    }
    return true;
}

void VirtualDisplay::close() {
    if (server_.state() == QProcess::NotRunning)
        return;
    server_.terminate();
    if (!server_.waitForFinished(10000)) {
        server_.kill();
        server_.waitForFinished(10000);
    }
}

}  // namespace walk
