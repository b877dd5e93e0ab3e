#pragma once
// The console, where POSIX and Windows differ: whether a stream is a terminal, and typing
// without echo. Everything platform-specific of the program is in terminal.cpp.
#include <cstdio>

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

// The width of the terminal that standard error writes to; 0 when unknown.
int terminal_columns();

// Lets the terminal draw escape sequences (cursor movement) on standard error; true when it can.
bool enable_terminal_drawing();

}  // namespace cli
