#pragma once
// The account's password: typed on the terminal without echo, or the first line of standard
// input. It is never taken from the command line, and never printed or written anywhere.
#include "arguments.h"

#include <QString>

namespace cli {

// The password in one buffer, which wipe() (or the end of the object) overwrites. Copies of the
// text share that buffer, so the wipe reaches them too: wipe only once no session needs it.
class Password {
public:
    Password() = default;
    explicit Password(QString text) : text_(std::move(text)) {}
    ~Password() { wipe(); }
    Password(const Password&) = delete;
    Password& operator=(const Password&) = delete;
    Password(Password&& other) noexcept : text_(std::move(other.text_)) {}

    const QString& text() const { return text_; }
    void wipe();

private:
    QString text_;
};

// Throws UsageError when there is no password to read (standard input is empty, or is no
// terminal and --password-stdin was not given), InterruptedError on Ctrl-C at the prompt.
Password read_password(bool from_stdin, const QString& email);

}  // namespace cli
