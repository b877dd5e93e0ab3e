// posix_spawn and wait4: the peak resident size of a child is what wait4 reports at its end.
#include "measured_process.h"

#include <QElapsedTimer>
#include <QThread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// Starts the child with a pipe as its standard input; the parent keeps the write end until
// feed_and_close or the destructor closes it.
MeasuredProcess::MeasuredProcess(const QString& program, const QStringList& arguments,
                                 const QString& output_file, const QStringList& environment) {
    int in[2];
    if (::pipe(in) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    // The child must not keep the write end, or its own copy would hold the pipe open and it would
    // see no end of input.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    const QByteArray out = output_file.toLocal8Bit();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.constData(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Comes after the open, so that standard error joins the output file; sharing one descriptor's
    // offset, the two streams do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);

    std::vector<QByteArray> args{program.toLocal8Bit()};
    for (const QString& a : arguments) args.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    // These pointers reach into args, which must therefore be complete by now and outlive the
    // spawn call.
    for (QByteArray& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const QString& e : environment) env.push_back(e.toLocal8Bit());
    std::vector<char*> envp;
    for (QByteArray& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    // The destructor does not run when a constructor throws, so the write end is closed here.
    if (rc != 0) {
        ::close(in[1]);
        throw std::runtime_error("cannot start " + program.toStdString());
    }
    pid_ = pid;
    stdin_fd_ = in[1];
}

MeasuredProcess::~MeasuredProcess() {
    if (stdin_fd_ >= 0)
        ::close(stdin_fd_);
    // A child not yet waited for is killed and reaped, so neither a running process nor a zombie
    // is left.
    if (!ended_ && pid_ > 0) {
        ::kill(pid_t(pid_), SIGKILL);
        ::waitpid(pid_t(pid_), nullptr, 0);
    }
}

void MeasuredProcess::feed_and_close(const QByteArray& input) {
    // A pipe may take only part of the data: if 4 of 10 bytes go through, the next write starts at
    // offset 4.
    for (qint64 done = 0; done < input.size();) {
        const ssize_t n = ::write(stdin_fd_, input.constData() + done, size_t(input.size() - done));
        if (n <= 0)
            break;
        done += n;
    }
    ::close(stdin_fd_);
    stdin_fd_ = -1;
}

void MeasuredProcess::terminate() {
    // Once reaped, the pid may belong to another process, so no signal is sent.
    if (!ended_)
        ::kill(pid_t(pid_), SIGTERM);
}

ProcessEnd MeasuredProcess::wait(double seconds) {
    ProcessEnd end;
    QElapsedTimer clock;
    clock.start();
    int status = 0;
    rusage usage{};
    for (;;) {
        // WNOHANG makes this return 0 while the child runs, which leads on to the time limit and
        // the sleep.
        const pid_t r = ::wait4(pid_t(pid_), &status, WNOHANG, &usage);
        if (r == pid_t(pid_))
            break;
        if (r < 0)
            throw std::runtime_error("wait4 failed");
        // After the kill, the blocking wait4 still collects status and usage, so a timeout returns
        // normally with exit_code -1 and signal SIGKILL.
        if (clock.elapsed() > qint64(seconds * 1000)) {
            ::kill(pid_t(pid_), SIGKILL);
            ::wait4(pid_t(pid_), &status, 0, &usage);
            break;
        }
        QThread::msleep(20);
    }
    ended_ = true;
    end.peak_rss = qint64(usage.ru_maxrss) * 1024;  // Linux reports kilobytes
    end.cpu_seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (WIFEXITED(status))
        end.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        end.signal = WTERMSIG(status);
    return end;
}

}  // namespace bench
