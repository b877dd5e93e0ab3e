/*
 * Finds windows and sends pointer and keyboard input, running one xdotool process per call and
 * waiting for it to end. Actions go through run_or_throw(), which turns a nonzero exit code into
 * WalkError; visible_windows() calls run_xdotool() directly, because finding nothing is an
 * ordinary result there. The tool inherits this process's DISPLAY and so acts on the same X
 * server.
 */
#include "x_input.h"

#include "line_process.h"

#include <QProcess>
#include <QRegularExpression>

namespace walk::x_input {

namespace {

// Also limits typing: at 25 ms a key, 30 s is enough for about 1200 characters at most.
constexpr int TOOL_TIMEOUT_MS = 30000;
// Between keystrokes: Qt sees every key as a separate event even on a loaded machine.
const QString TYPE_DELAY_MS = QStringLiteral("25");

struct ToolRun {
    int exit_code = -1;
    QByteArray output;
};

ToolRun run_xdotool(const QStringList& arguments, const QByteArray& input = {}) {
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), arguments);
    if (!tool.waitForStarted(TOOL_TIMEOUT_MS)) {
        throw WalkError("cannot run xdotool (Debian package xdotool): " +
                        tool.errorString().toStdString());
    }
    if (!input.isEmpty())
        tool.write(input);
    // type() makes xdotool read standard input to its end, which comes only when this channel
    // closes; left open, the tool would wait until the timeout.
    tool.closeWriteChannel();
    if (!tool.waitForFinished(TOOL_TIMEOUT_MS)) {
        tool.kill();
        tool.waitForFinished();
        throw WalkError("xdotool " + arguments.join(QLatin1Char(' ')).toStdString() +
                        " did not end");
    }
    // A crashed tool gives -1, so it cannot pass for success.
    return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1,
            tool.readAllStandardOutput() + tool.readAllStandardError()};
}

void run_or_throw(const QStringList& arguments, const QByteArray& input = {}) {
    const ToolRun run = run_xdotool(arguments, input);
    if (run.exit_code != 0) {
        throw WalkError("xdotool " + arguments.first().toStdString() +
                        " failed: " + run.output.toStdString());
    }
}

QStringList pointer_at(WId window, QPoint point) {
    return {QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window),
            QString::number(point.x()), QString::number(point.y())};
}

}  // namespace

QList<WId> visible_windows(const QString& title) {
    // Escaped and anchored, so "Open Upgrade File" does not match "Open Upgrade File 2".
    const QString pattern = QLatin1Char('^') + QRegularExpression::escape(title) + QLatin1Char('$');
    const ToolRun run = run_xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                     QStringLiteral("--name"), pattern});
    QList<WId> windows;
    // Exit code 1 with no output: no such window (yet).
    for (const QByteArray& line : run.output.split('\n')) {
        // The output includes the error stream; blank lines and messages fail the conversion and
        // are dropped.
        bool ok = false;
        const WId id = line.trimmed().toULongLong(&ok);
        if (ok)
            windows << id;
    }
    return windows;
}

void click(WId window, QPoint point) {
    // Move and click share one xdotool run, with the point counted from the window's corner.
    run_or_throw(pointer_at(window, point) << QStringLiteral("click") << QStringLiteral("1"));
}

void move_pointer(WId window, QPoint point) {
    run_or_throw(pointer_at(window, point));
}

void focus(WId window) {
    run_or_throw(
        {QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(window)});
}

// Passed through standard input, so the text cannot be taken for an option and stays out of the
// error messages, which quote arguments.
void type(const QString& text) {
    run_or_throw({QStringLiteral("type"), QStringLiteral("--delay"), TYPE_DELAY_MS,
                  QStringLiteral("--file"), QStringLiteral("-")},
                 text.toUtf8());
}

void key(const QString& name) {
    run_or_throw({QStringLiteral("key"), name});
}

}  // namespace walk::x_input
