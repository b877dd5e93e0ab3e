#include "terminal.h"

#include "exit_codes.h"

#include <QRegularExpression>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <string>
#endif

namespace cli {

namespace {

// 0 until the first interrupt sets its exit code; nothing sets it back.
std::atomic<int> interrupt_code{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written in a signal handler");

// The first interrupt is noted; a second one ends the program at once.
void note_interrupt(int exit_code) {
    // The exchange succeeds only while the code is still 0. When it fails, expected holds the
    // first interrupt's code: Ctrl-C and then SIGTERM end with 130, not 143.
    int expected = 0;
    if (!interrupt_code.compare_exchange_strong(expected, exit_code))
        end_process_now(expected);
}

}  // namespace

int interrupt_exit_code() {
    return interrupt_code.load();
}

std::optional<std::chrono::steady_clock::time_point> interrupt_deadline() {
    if (interrupt_exit_code() == 0)
        return std::nullopt;
    static std::mutex mutex;
    static std::optional<std::chrono::steady_clock::time_point> deadline;
    std::lock_guard lock(mutex);
    if (!deadline)
        deadline = std::chrono::steady_clock::now() + INTERRUPT_DEADLINE;
    return deadline;
}

namespace {

// A person who walked away is not waited for for ever: no answer is a "no".
constexpr auto QUESTION_TIME_LIMIT = std::chrono::minutes(10);
// The wait for the answer looks at the interrupt this often.
constexpr auto ANSWER_POLL = std::chrono::milliseconds(100);
// Longer than any answer to a yes-or-no question.
constexpr size_t MAX_ANSWER_BYTES = 256;

void end_question_line() {
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace

bool confirm_on_terminal(int units) {
    const QString question = units == 1 ? QStringLiteral("Update 1 unit? [y/N] ")
                                        : QStringLiteral("Update %1 units? [y/N] ").arg(units);
    const std::optional<QString> answer = ask_terminal(question, QUESTION_TIME_LIMIT);
    if (!answer)
        return false;
    const QString word = answer->trimmed().toLower();
    return word == QLatin1String("y") || word == QLatin1String("yes");
}

QString shell_word(const QString& word) {
#ifdef _WIN32
    return word;
#else
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9._:/@%+=,-]+$"));
    if (plain.match(word).hasMatch())
        return word;
    QString quoted = word;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
#endif
}

bool can_redraw_standard_error() {
    if (!is_terminal(stderr))
        return false;
    const char* term = std::getenv("TERM");
#ifndef _WIN32
    // A missing TERM is normal on Windows and rules out nothing there; elsewhere it means that
    // nothing is known of the terminal.
    if (!term || !*term)
        return false;
#endif
    if (term && QString::fromLocal8Bit(term) == QLatin1String("dumb"))
        return false;
#ifdef _WIN32
    const HANDLE output = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (output == INVALID_HANDLE_VALUE || !GetConsoleMode(output, &mode))
        return false;
    // A console that does not know this mode refuses it, and that is the answer. Where it is
    // accepted it stays on.
    return SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    return true;
#endif
}

#ifdef _WIN32

bool is_terminal(std::FILE* stream) {
    return _isatty(_fileno(stream)) != 0;
}

namespace {
// One variable for the process, so only one EchoOff may live at a time: a second would save a mode
// whose echo is already off.
DWORD saved_mode = 0;

// Windows calls this on a thread of its own, so the run goes on while it sleeps. TRUE means
// handled, which keeps the process alive after Ctrl-C.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            note_interrupt(EXIT_INTERRUPTED);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            note_interrupt(EXIT_INTERRUPTED);
            // Windows ends the process when this returns: give the run its time to report.
            Sleep(4800);
            return TRUE;
        default:
            return FALSE;
    }
}
}  // namespace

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

ConsoleLine read_console_line(std::size_t max_chars) {
    ConsoleLine out;
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode))
        return out;
    out.is_console = true;
    // Two more for the carriage return and line feed that end a console line, so that max_chars
    // characters still fit.
    std::vector<wchar_t> buffer(max_chars + 2, L'\0');
    std::size_t used = 0;
    bool ended = false;
    while (!ended && used < buffer.size()) {
        DWORD got = 0;
        // One call may bring only a part of the line.
        if (!ReadConsoleW(input, buffer.data() + used, DWORD(buffer.size() - used), &got,
                          nullptr) ||
            got == 0)
            break;
        for (DWORD i = 0; i < got; ++i)
            if (buffer[used + i] == L'\n')
                ended = true;
        used += got;
    }
    std::size_t length = 0;
    while (length < used && buffer[length] != L'\r' && buffer[length] != L'\n') ++length;
    // Return alone is an empty line; neither Return nor text means the end of the input, and line
    // stays without a value.
    if (ended || length > 0)
        out.line = QString::fromWCharArray(buffer.data(), int(length));
    // A plain fill could be optimized away, since nothing reads the buffer again.
    SecureZeroMemory(buffer.data(), buffer.size() * sizeof(wchar_t));
    return out;
}

int terminal_columns(std::FILE* stream) {
    if (!is_terminal(stream))
        return 0;
    CONSOLE_SCREEN_BUFFER_INFO info;
    const DWORD which = stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(which), &info))
        return 0;
    return int(info.srWindow.Right - info.srWindow.Left + 1);
}

namespace {

HANDLE open_console_input() {
    return CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

bool can_ask_terminal() {
    if (!is_terminal(stderr))
        return false;
    const HANDLE input = open_console_input();
    if (input == INVALID_HANDLE_VALUE)
        return false;
    DWORD mode = 0;
    const bool console = GetConsoleMode(input, &mode) != 0;
    CloseHandle(input);
    return console;
}

std::optional<QString> ask_terminal(const QString& question, std::chrono::milliseconds limit) {
    const HANDLE input = open_console_input();
    if (input == INVALID_HANDLE_VALUE)
        return std::nullopt;
    FlushConsoleInputBuffer(input);  // only what is typed after the question answers it
    std::fputs(question.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<QString> answer;
    while (interrupt_exit_code() == 0 && std::chrono::steady_clock::now() < deadline) {
        if (WaitForSingleObject(input, DWORD(ANSWER_POLL.count())) != WAIT_OBJECT_0)
            continue;
        wchar_t buffer[MAX_ANSWER_BYTES];
        DWORD got = 0;
        if (!ReadConsoleW(input, buffer, DWORD(MAX_ANSWER_BYTES), &got, nullptr) || got == 0)
            break;
        answer = QString::fromWCharArray(buffer, int(got)).trimmed();
        break;
    }
    CloseHandle(input);
    if (!answer)
        end_question_line();
    return answer;
}

void install_interrupt_handlers() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void end_process_now(int exit_code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ExitProcess(UINT(exit_code));
}

#else

bool is_terminal(std::FILE* stream) {
    return isatty(fileno(stream)) != 0;
}

namespace {

// Outside the class because a signal handler has no object to ask.
termios saved_settings{};
struct sigaction saved_interrupt {};
struct sigaction saved_termination {};

// Ctrl-C while the password is asked for must not leave the terminal without echo.
void restore_and_reraise(int signal) {
    // The terminal comes first, as the raised signal may end the process. That signal is blocked
    // until this handler returns and then goes to the earlier handler, which is back in place by
    // now.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_settings);
    sigaction(SIGINT, &saved_interrupt, nullptr);
    sigaction(SIGTERM, &saved_termination, nullptr);
    raise(signal);
}

void on_signal(int signal) {
    note_interrupt(signal == SIGTERM ? EXIT_TERMINATED : EXIT_INTERRUPTED);
}

}  // namespace

EchoOff::EchoOff() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_settings) != 0)
        return;
    // In place before the echo goes off, so that neither signal finds a silent terminal without
    // its restorer.
    struct sigaction on_signal {};
    on_signal.sa_handler = restore_and_reraise;
    sigemptyset(&on_signal.sa_mask);
    sigaction(SIGINT, &on_signal, &saved_interrupt);
    sigaction(SIGTERM, &on_signal, &saved_termination);
    termios quiet = saved_settings;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ECHONL;  // the Return still ends the line on screen
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    // The destructor does nothing for an inactive object, so the handlers go back here.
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

ConsoleLine read_console_line(std::size_t) {
    return {};
}

int terminal_columns(std::FILE* stream) {
    if (!is_terminal(stream))
        return 0;
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0)
        return 0;
    return int(size.ws_col);
}

namespace {

int open_terminal() {
    return open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

bool can_ask_terminal() {
    if (!is_terminal(stderr))
        return false;
    const int fd = open_terminal();
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

std::optional<QString> ask_terminal(const QString& question, std::chrono::milliseconds limit) {
    const int fd = open_terminal();
    if (fd < 0)
        return std::nullopt;
    tcflush(fd, TCIFLUSH);  // only what is typed after the question answers it
    std::fputs(question.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string typed;
    bool ended = false;
    while (!ended && interrupt_exit_code() == 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        const int n = poll(&ready, 1, int(ANSWER_POLL.count()));
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        char buffer[64];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;  // the end of the terminal's input
        for (ssize_t i = 0; i < got && !ended; ++i) {
            if (buffer[i] == '\n')
                ended = true;
            else if (typed.size() < MAX_ANSWER_BYTES)
                typed.push_back(buffer[i]);
        }
    }
    close(fd);
    if (!ended) {
        end_question_line();
        return std::nullopt;
    }
    return QString::fromLocal8Bit(typed.data(), int(typed.size()));
}

void install_interrupt_handlers() {
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a blocked read (the password prompt) returns and sees it
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

void end_process_now(int exit_code) {
    // Unlike exit(), this may be called in a signal handler: no destructors or atexit functions
    // run, and text still buffered in the C streams is not written.
    _exit(exit_code);
}

#endif

}  // namespace cli
