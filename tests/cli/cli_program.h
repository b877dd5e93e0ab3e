#pragma once
// The real sarn-k7-update program, run as a script would run it: its exit code, standard output
// and standard error, and the checks every run gets (no sanitizer report, nothing a terminal
// would act on, the report valid against its schema).
#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace test {

inline const QString PASSWORD = QStringLiteral("mesh-secret-9f3e");
inline const QString OWNER = QStringLiteral("owner@example.com");
// The simulated units' SSH ports are counted from here.
inline constexpr int FIRST_SSH_PORT = 10022;

struct Program {
    int exit_code = -1;
    QByteArray out;
    QByteArray err;
};

struct RunOptions {
    QString data;                  // the program's own data folder (XDG_DATA_HOME)
    QString stdout_file = {};      // standard output into this file instead of a pipe
    QStringList environment = {};  // NAME=VALUE, added
    // Called about ten times a second while the program runs (a simulator's log to be read, so
    // that its pipe never fills and stalls it).
    std::function<void()> while_waiting = {};
};

// Runs sarn-k7-update with `args` and standard input `input`, and checks that neither output
// holds a sanitizer's report or a character a terminal would act on.
Program run_program(const QStringList& args, const QByteArray& input, const RunOptions& options);
Program run_program(const QStringList& args, const QByteArray& input, const QString& data);

// The first character of `bytes` (as UTF-8) that a terminal would act on: a control character
// other than the line feed, DEL, a C1 control, a direction control or a line or paragraph
// separator, with its offset; empty when there is none.
QString terminal_control_in(const QByteArray& bytes);

// The report: exactly one JSON document that the schema accepts.
QJsonObject checked_report(const QByteArray& out);
// The report's error kind; empty when "error" is null.
QString error_kind(const QJsonObject& report);

// `size` bytes of a pattern that is no simple repeat.
QByteArray image_bytes(int size);
QString md5_hex(const QString& text);
// A known-hosts line for [127.0.0.1]:PORT with a well-formed ed25519 key that no simulated unit
// has: the store of a unit that was replaced.
QByteArray foreign_key_line(int port);

}  // namespace test
