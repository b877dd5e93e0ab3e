#pragma once
// The console and the process's signals, where POSIX and Windows differ: whether a stream is a
// terminal, typing without echo, the console's own way of reading a password, and Ctrl-C.
// Everything platform-specific of the program is in terminal.cpp.
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

#include <QString>

#include <chrono>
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

// The width of the terminal that `stream` (standard error or output) writes to; 0 when it is
// no terminal or its width is unknown.
int terminal_columns(std::FILE* stream = stderr);

// Whether a person can be asked: standard error is a terminal, and the terminal itself (on POSIX
// /dev/tty, on Windows the console's input, CONIN$) can be opened for the answer.
bool can_ask_terminal();
// Writes `question` to standard error and reads the answer, one line, from the terminal itself,
// never from standard input (which may carry the password). No answer (none within `limit`, the
// end of the input, no terminal, or an interrupt, after which the question's line is ended).
std::optional<QString> ask_terminal(const QString& question, std::chrono::milliseconds limit);

// The question before an update, on the terminal: true only for "y" or "yes" (in any case).
bool confirm_on_terminal(int units);

// `word` as a command the program prints must give it to be pasted into this system's usual
// shell: as it is when no shell would change it; otherwise, on POSIX, in single quotes (sh and
// bash would glob "[host]:port", zsh refuse it). cmd.exe takes it as it is.
QString shell_word(const QString& word);

// Whether standard error may be redrawn in place: a terminal that is not TERM=dumb and takes
// escape sequences (turned on where the console needs it).
bool can_redraw_standard_error();

// Ctrl-C and its kin: SIGINT, SIGTERM and SIGHUP; on Windows Ctrl-C, Ctrl-Break and the closing
// of the console. The first one is only noted (the run reads it and ends in order); the second
// ends the program at once. SIGPIPE is ignored, so that a closed pipe is a write error.
void install_interrupt_handlers();
// 0 while no interrupt came; otherwise the exit code it calls for (130, or 143 for SIGTERM).
int interrupt_exit_code();
// After an interrupt the report is out within this long (the help says so).
inline constexpr std::chrono::seconds INTERRUPT_REPORT_PROMISE{5};
// The run has this long to end in order, its uploads cut; then the report is written from what
// is known (the rest of the promise is for writing it).
inline constexpr std::chrono::milliseconds INTERRUPT_DEADLINE{3500};
static_assert(INTERRUPT_DEADLINE < INTERRUPT_REPORT_PROMISE);
// When the run must have ended: INTERRUPT_DEADLINE after the interrupt was first noticed (by
// whoever asks first); nothing while no interrupt came.
std::optional<std::chrono::steady_clock::time_point> interrupt_deadline();
// Ends the process now, without running anything more (the report is out).
[[noreturn]] void end_process_now(int exit_code);

// Thrown where a step notices the interrupt (the password prompt, a run between steps): the
// error family's own, as the core's uploads throw it.
using InterruptedError = qrxv2::compat::InterruptedError;

}  // namespace cli
