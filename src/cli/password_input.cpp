#include "password_input.h"

#include "terminal.h"

#include <cstdio>
#include <optional>
#include <string>

namespace cli {

namespace {

// Longer than any password a person types; a longer line is refused rather than cut.
constexpr size_t MAX_PASSWORD_BYTES = 4096;

void wipe(std::string& s) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

// One line of standard input without its line end; nothing at the end of the input.
std::optional<std::string> read_line() {
    // Unbuffered: a buffer of standard input would keep the password after the wipe below. This
    // is the first read of standard input, as setvbuf must be.
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    std::string line;
    line.reserve(MAX_PASSWORD_BYTES + 2);  // never reallocated, so no unwiped copy is left behind
    for (;;) {
        const int c = std::fgetc(stdin);
        if (c == EOF) {
            if (line.empty())
                return std::nullopt;
            break;
        }
        if (c == '\n')
            break;
        if (line.size() > MAX_PASSWORD_BYTES) {
            wipe(line);
            throw UsageError("the password line is too long");
        }
        line.push_back(char(c));
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// At the prompt the interrupt's message would follow "Password for ...: " on its line: the line
// is ended first.
void stop_if_interrupted(bool at_prompt = false) {
    if (interrupt_exit_code() == 0)
        return;
    if (at_prompt) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    throw InterruptedError("interrupted while the password was read");
}

}  // namespace

void Password::wipe() {
    // Through the shared buffer itself, so every copy of the text is overwritten.
    auto* data = const_cast<QChar*>(text_.constData());
    volatile ushort* p = reinterpret_cast<volatile ushort*>(data);
    for (int i = 0; i < text_.size(); ++i) p[i] = 0;
    text_.clear();
}

Password read_password(bool from_stdin, const QString& email) {
    std::optional<std::string> line;
    if (from_stdin) {
        line = read_line();
        stop_if_interrupted();
        if (!line)
            throw UsageError(
                "--password-stdin: standard input is empty; give the password as its first line");
    } else {
        if (!is_terminal(stdin)) {
            throw UsageError(
                "standard input is not a terminal, so the password cannot be asked for: "
                "give it on standard input with --password-stdin");
        }
        {
            // The echo goes off before the prompt shows: what is typed once it shows is kept
            // (turning the echo off drops what was typed before).
            const EchoOff quiet;
            if (!quiet.active())
                throw UsageError(
                    "cannot turn off the terminal's echo to ask for the password: "
                    "give it on standard input with --password-stdin");
            std::fprintf(stderr, "Password for %s: ", email.toLocal8Bit().constData());
            std::fflush(stderr);
            // A Windows console gives the characters themselves, whatever its code page.
            ConsoleLine typed = read_console_line(MAX_PASSWORD_BYTES);
            if (typed.is_console) {
                stop_if_interrupted(true);
                if (!typed.line)
                    throw UsageError("no password typed");
                return Password(std::move(*typed.line));
            }
            line = read_line();
        }
        stop_if_interrupted(true);
        if (!line)
            throw UsageError("no password typed");
    }
    Password password(QString::fromUtf8(line->data(), int(line->size())));
    wipe(*line);
    return password;
}

}  // namespace cli
