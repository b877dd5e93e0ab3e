#pragma once
// A child program whose output the walk reads line by line (the assistant's console lines, the
// simulator's events) and also keeps in a log file for whoever looks into a failed walk.
#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <stdexcept>

namespace walk {

// A step of the walk that could not be done; the message says which and why.
class WalkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class LineProcess {
public:
    // `name` appears in messages; both output streams are appended to `log_path`.
    LineProcess(QString name, QString log_path);
    ~LineProcess();
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    // In `working_directory` when one is given, else in the walk's own.
    void start(const QString& program, const QStringList& arguments,
               const QProcessEnvironment& environment, const QString& working_directory = {});
    // SIGTERM, a grace period, then SIGKILL; safe twice.
    void close();

    bool running() const { return process_.state() != QProcess::NotRunning; }
    // Takes in what the program has printed, so that its pipes never fill up.
    void pump() { read_pending(); }
    // Standard-output lines so far (reads what is pending).
    QStringList lines();
    QString error_output();
    // Number of standard-output lines equal to `line`.
    int count(const QString& line);
    // Waits until `line` has been printed `times` times; WalkError when the program ends first
    // or the time runs out.
    void wait_for_line(const QString& line, int times, int timeout_ms);
    // WalkError naming what the program printed on its standard error, when it has ended.
    void check_running();

private:
    void read_pending();

    QString name_;
    QFile log_;
    QProcess process_;
    QByteArray partial_;
    QStringList lines_;
    QByteArray errors_;
};

}  // namespace walk
