/*
 * Runs a child program and sorts its output into complete standard-output lines, raw error text
 * and a log file. Output is taken in only when a method calls read_pending(), which the query
 * methods do first, so a caller that waits elsewhere has to call pump(). Failures surface as
 * WalkError.
 */
#include "line_process.h"

#include <QDeadlineTimer>

namespace walk {

namespace {
constexpr int GRACE_MS = 10000;
}

LineProcess::LineProcess(QString name, QString log_path)
    : name_(std::move(name)), log_(std::move(log_path)) {
    if (!log_.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw WalkError("cannot write " + log_.fileName().toStdString());
}

LineProcess::~LineProcess() {
    close();
}

void LineProcess::start(const QString& program, const QStringList& arguments,
                        const QProcessEnvironment& environment, const QString& working_directory) {
    process_.setProcessEnvironment(environment);
    if (!working_directory.isEmpty())
        process_.setWorkingDirectory(working_directory);
    process_.start(program, arguments);
    if (!process_.waitForStarted(30000)) {
        throw WalkError("cannot start " + name_.toStdString() + " (" + program.toStdString() +
                        "): " + process_.errorString().toStdString());
    }
}

void LineProcess::close() {
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(GRACE_MS)) {
            process_.kill();
            process_.waitForFinished(GRACE_MS);
        }
    }
    if (log_.isOpen()) {
        // The child has stopped by now, so this catches its last output; it must come before the
        // log is closed.
        read_pending();
        log_.close();
    }
}

void LineProcess::read_pending() {
    const QByteArray out = process_.readAllStandardOutput();
    const QByteArray err = process_.readAllStandardError();
    if (log_.isOpen()) {
        log_.write(out);
        log_.write(err);
        log_.flush();
    }
    errors_ += err;
    // An unfinished line stays in partial_ until its newline arrives in a later read. With
    // "ab\r\ncd" the newline is at 3 and the end at 2: "ab" is added and "cd" is kept.
    partial_ += out;
    int newline;
    while ((newline = partial_.indexOf('\n')) >= 0) {
        // A Windows program (under Wine) ends its lines with CR LF.
        const int end = newline > 0 && partial_.at(newline - 1) == '\r' ? newline - 1 : newline;
        lines_.append(QString::fromUtf8(partial_.left(end)));
        partial_.remove(0, newline + 1);
    }
}

QStringList LineProcess::lines() {
    read_pending();
    return lines_;
}

QString LineProcess::error_output() {
    read_pending();
    return QString::fromUtf8(errors_);
}

int LineProcess::count(const QString& line) {
    read_pending();
    return int(lines_.count(line));
}

void LineProcess::check_running() {
    if (running())
        return;
    read_pending();
    // Quotes just the last 4000 characters, where the reason for the exit is likeliest to be.
    throw WalkError(name_.toStdString() + " ended early (exit code " +
                    std::to_string(process_.exitCode()) + "); it said:\n" +
                    QString::fromUtf8(errors_).right(4000).toStdString());
}

void LineProcess::wait_for_line(const QString& line, int times, int timeout_ms) {
    const QDeadlineTimer deadline(timeout_ms);
    // Counting comes before the check for an ended program, so a line printed just before the exit
    // still satisfies the wait. Earlier output counts too: `times` is a total since the start.
    while (count(line) < times) {
        check_running();
        if (deadline.hasExpired()) {
            throw WalkError(name_.toStdString() + " did not print \"" + line.toStdString() +
                            "\" within " + std::to_string(timeout_ms / 1000) + " s");
        }
        // The short wait lets the loop notice an exit or an expired deadline even while the
        // program prints nothing.
        process_.waitForReadyRead(100);
    }
}

}  // namespace walk
