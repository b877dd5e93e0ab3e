#pragma once
// A child process whose peak resident size is read when it ends (the kernel's own account of
// it), with its standard input fed by the parent and its output kept in a file.
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace bench {

struct ProcessEnd {
    int exit_code = -1;  // -1 when it ended by a signal
    int signal = 0;
    qint64 peak_rss = 0;     // bytes
    double cpu_seconds = 0;  // user and system
};

class MeasuredProcess {
public:
    // Starts `program`; `environment` entries ("NAME=value") are added to the current ones.
    MeasuredProcess(const QString& program, const QStringList& arguments,
                    const QString& output_file, const QStringList& environment = {});
    ~MeasuredProcess();
    MeasuredProcess(const MeasuredProcess&) = delete;
    MeasuredProcess& operator=(const MeasuredProcess&) = delete;

    // Writes to its standard input and closes it.
    void feed_and_close(const QByteArray& input);
    // Asks it to end (SIGTERM).
    void terminate();
    // Waits for the end, at most `seconds` (then kills it).
    ProcessEnd wait(double seconds);
    qint64 pid() const { return pid_; }

private:
    qint64 pid_ = -1;
    int stdin_fd_ = -1;
    bool ended_ = false;
};

}  // namespace bench
