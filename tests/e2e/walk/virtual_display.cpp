#include "virtual_display.h"

#include "line_process.h"

#include <QDeadlineTimer>

namespace walk {

namespace {
// Large enough for the login window, the wizard and the file dialog side by side; 24-bit colour,
// so that screenshots show the forms' colours exactly. -noreset: otherwise the server resets
// whenever its last client leaves (between the walk's helpers, or when the assistant restarts)
// and refuses the connections that arrive meanwhile.
const QStringList SERVER_ARGUMENTS{QStringLiteral("-displayfd"),   QStringLiteral("1"),
                                   QStringLiteral("-screen"),      QStringLiteral("0"),
                                   QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                                   QStringLiteral("tcp"),          QStringLiteral("-noreset")};
constexpr int START_TIMEOUT_MS = 60000;
}  // namespace

VirtualDisplay::~VirtualDisplay() {
    close();
}

void VirtualDisplay::start() {
    server_.setProcessChannelMode(QProcess::SeparateChannels);
    server_.start(QStringLiteral("Xvfb"), SERVER_ARGUMENTS);
    if (!server_.waitForStarted(START_TIMEOUT_MS)) {
        throw WalkError("cannot start Xvfb (Debian package xvfb): " +
                        server_.errorString().toStdString());
    }
    // The number arrives on the descriptor once the server accepts connections.
    const QDeadlineTimer deadline(START_TIMEOUT_MS);
    QByteArray number;
    while (!number.contains('\n')) {
        if (server_.state() == QProcess::NotRunning || deadline.hasExpired()) {
            throw WalkError("Xvfb did not start: " +
                            server_.readAllStandardError().right(2000).toStdString());
        }
        server_.waitForReadyRead(100);
        number += server_.readAllStandardOutput();
    }
    name_ = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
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
