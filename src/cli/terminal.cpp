#include "terminal.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <csignal>
#endif

namespace cli {

#ifdef _WIN32

bool is_terminal(std::FILE* stream) {
    return _isatty(_fileno(stream)) != 0;
}

namespace {
DWORD saved_mode = 0;
}

EchoOff::EchoOff() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &saved_mode))
        return;
    active_ = SetConsoleMode(input, saved_mode & ~DWORD(ENABLE_ECHO_INPUT)) != 0;
}

EchoOff::~EchoOff() {
    if (active_)
        SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), saved_mode);
}

int terminal_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return 0;
    return int(info.srWindow.Right - info.srWindow.Left + 1);
}

bool enable_terminal_drawing() {
    const HANDLE output = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (output == INVALID_HANDLE_VALUE || !GetConsoleMode(output, &mode))
        return false;
    return SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

#else

bool is_terminal(std::FILE* stream) {
    return isatty(fileno(stream)) != 0;
}

namespace {

termios saved_settings{};
struct sigaction saved_interrupt {};
struct sigaction saved_termination {};

// Ctrl-C while the password is asked for must not leave the terminal without echo.
void restore_and_reraise(int signal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_settings);
    sigaction(SIGINT, &saved_interrupt, nullptr);
    sigaction(SIGTERM, &saved_termination, nullptr);
    raise(signal);
}

}  // namespace

EchoOff::EchoOff() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_settings) != 0)
        return;
    struct sigaction on_signal {};
    on_signal.sa_handler = restore_and_reraise;
    sigemptyset(&on_signal.sa_mask);
    sigaction(SIGINT, &on_signal, &saved_interrupt);
    sigaction(SIGTERM, &on_signal, &saved_termination);
    termios quiet = saved_settings;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ECHONL;  // the Return still ends the line on screen
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    if (!active_) {
        sigaction(SIGINT, &saved_interrupt, nullptr);
        sigaction(SIGTERM, &saved_termination, nullptr);
    }
}

EchoOff::~EchoOff() {
    if (!active_)
        return;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_settings);
    sigaction(SIGINT, &saved_interrupt, nullptr);
    sigaction(SIGTERM, &saved_termination, nullptr);
}

int terminal_columns() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0)
        return 0;
    return int(size.ws_col);
}

bool enable_terminal_drawing() {
    return true;
}

#endif

}  // namespace cli
