// sarn-k7-walk: a user's walk through the Sarn K7 Update Assistant on a private X server.
//
//   sarn-k7-walk --assistant EXE --unitsim EXE --mesh FILE.json --out DIR
//                [--image FILE.bin | --image-size BYTES] [--silent-unit NAME]... [--restart]
//
// It starts Xvfb, then runs itself again on it (a Qt GUI program picks its display when it
// starts), and that copy makes the walk. Exit status: 0 every unit as expected, 1 a step failed,
// 2 a bad command line, 3 the walk went through but some unit did not end as expected.
#include "line_process.h"
#include "user_walk.h"
#include "virtual_display.h"
#include "walk_options.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>

namespace {

void fail(const QString& message) {
    std::fputs((message + QLatin1Char('\n')).toUtf8().constData(), stderr);
    std::fflush(stderr);
}

// Outside: the private X server and the copy of the walk that uses it.
int run_on_private_display(int argc, char** argv, const walk::WalkOptions& options) {
    QCoreApplication app(argc, argv);
    walk::VirtualDisplay display;
    display.start();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display.name());
    // A GUI program wants a private runtime folder; a bare container has none.
    QTemporaryDir runtime;
    if (!environment.contains(QStringLiteral("XDG_RUNTIME_DIR")) && runtime.isValid()) {
        QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ExeOwner);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    }
    QProcess copy;
    copy.setProcessEnvironment(environment);
    copy.setProcessChannelMode(QProcess::ForwardedChannels);
    copy.start(QCoreApplication::applicationFilePath(),
               options.to_arguments() << QStringLiteral("--display") << display.name());
    if (!copy.waitForStarted(30000))
        throw walk::WalkError("cannot run the walk: " + copy.errorString().toStdString());
    copy.waitForFinished(-1);  // every step of the walk has its own time-out
    display.close();
    return copy.exitStatus() == QProcess::NormalExit ? copy.exitCode() : 1;
}

// Inside: the walk itself, a GUI client of the private X server.
int walk_on_display(int argc, char** argv, const walk::WalkOptions& options) {
    qputenv("DISPLAY", options.display->toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    walk::UserWalk user(options);
    return user.run();
}

}  // namespace

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    walk::WalkOptions options;
    try {
        options = walk::parse_walk_options(arguments);
    } catch (const walk::UsageError& e) {
        fail(QStringLiteral("sarn-k7-walk: %1\n%2")
                 .arg(QString::fromUtf8(e.what()), QLatin1String(walk::WALK_USAGE)));
        return 2;
    }
    try {
        return options.display ? walk_on_display(argc, argv, options)
                               : run_on_private_display(argc, argv, options);
    } catch (const std::exception& e) {
        fail(QStringLiteral("walk failed: %1").arg(QString::fromUtf8(e.what())));
        return 1;
    }
}
