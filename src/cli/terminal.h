#pragma once
// The console and the process's signals, where POSIX and Windows differ: whether a stream is a
// terminal, typing without echo, the console's own way of reading a password, and Ctrl-C.
// Everything platform-specific of the program is in terminal.cpp.
#include <QString>

#include <cstdio>
#include <optional>
#include <stdexcept>

namespace cli {

bool is_terminal(std::FILE* stream);

// While it lives, what is typed on standard input is not shown. Restores the echo when it goes,
// and (on POSIX) when the program is interrupted meanwhile.
class EchoOff {
public:
    EchoOff();
    ~EchoOff();
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

    // False when standard input is no terminal, or its echo could not be turned off.
    bool active() const { return active_; }

private:
    bool active_ = false;
};

// On a Windows console, one line as typed (read as UTF-16, so every character survives the
// console's code page), its buffer wiped; nothing at the end of the input. Elsewhere, and when
// standard input is no console, no answer: the caller reads bytes.
struct ConsoleLine {
    bool is_console = false;
    std::optional<QString> line;
};
ConsoleLine read_console_line(std::size_t max_chars);

// The width of the terminal that standard error writes to; 0 when unknown.
int terminal_columns();

// Whether standard error may be redrawn in place: a terminal that is not TERM=dumb and takes
// escape sequences (turned on where the console needs it).
bool can_redraw_standard_error();

// Ctrl-C and its kin: SIGINT, SIGTERM and SIGHUP; on Windows Ctrl-C, Ctrl-Break and the closing
// of the console. The first one is only noted (the run reads it and ends in order); the second
// ends the program at once. SIGPIPE is ignored, so that a closed pipe is a write error.
void install_interrupt_handlers();
// 0 while no interrupt came; otherwise the exit code it calls for (130, or 143 for SIGTERM).
int interrupt_exit_code();
// Ends the process now, without running anything more (the report is out).
[[noreturn]] void end_process_now(int exit_code);

// Thrown where a step notices the interrupt (the password prompt, a run between steps).
class InterruptedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace cli
