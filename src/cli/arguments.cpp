#include "arguments.h"

#include <QHostAddress>

#include <functional>
#include <map>

namespace cli {

namespace {

constexpr int MAX_RETRIES = 100;
constexpr double MAX_WAIT_SECONDS = 3600;
constexpr double MAX_SCAN_TIMEOUT_SECONDS = 60;

[[noreturn]] void usage(const QString& what) {
    throw UsageError(what.toStdString());
}

int whole_number(const QString& option, const QString& text, int low, int high) {
    bool ok = false;
    const int n = text.toInt(&ok);
    if (!ok || n < low || n > high)
        usage(
            QStringLiteral("%1 takes a whole number from %2 to %3").arg(option).arg(low).arg(high));
    return n;
}

double seconds(const QString& option, const QString& text, double low, double high) {
    bool ok = false;
    const double d = text.toDouble(&ok);
    if (!ok || !(d >= low) || d > high)
        usage(QStringLiteral("%1 takes a number of seconds from %2 to %3")
                  .arg(option)
                  .arg(low)
                  .arg(high));
    return d;
}

// HOST or HOST:PORT, HOST a dotted IPv4 address.
void read_target(Arguments& a, const QString& text) {
    QString host = text;
    a.forget_port = 22;
    if (const int colon = text.lastIndexOf(':'); colon >= 0) {
        host = text.left(colon);
        a.forget_port =
            whole_number(QStringLiteral("the port of %1").arg(text), text.mid(colon + 1), 1, 65535);
    }
    QHostAddress address;
    if (!address.setAddress(host) || address.protocol() != QAbstractSocket::IPv4Protocol)
        usage(
            QStringLiteral("forget takes a unit's IPv4 address, optionally with :PORT (not \"%1\")")
                .arg(text));
    a.forget_host = address.toString();
}

}  // namespace

Arguments parse_arguments(const QStringList& args) {
    Arguments a;
    if (args.isEmpty())
        usage(QStringLiteral("no command given"));

    QStringList words;
    // Options with their value, by command; an option is taken as "--name value" or "--name=value".
    using Reader = std::function<void(const QString& value)>;
    std::map<QString, Reader> with_value;
    std::map<QString, std::function<void()>> flags;
    flags[QStringLiteral("--help")] = [&] { a.command = Command::help; };
    flags[QStringLiteral("-h")] = [&] { a.command = Command::help; };
    flags[QStringLiteral("--version")] = [&] { a.command = Command::version; };

    const QString& first = args.first();
    if (first == QLatin1String("--help") || first == QLatin1String("-h") ||
        first == QLatin1String("help")) {
        a.command = Command::help;
        return a;
    }
    if (first == QLatin1String("--version")) {
        a.command = Command::version;
        return a;
    }
    if (first == QLatin1String("scan")) {
        a.command = Command::scan;
        flags[QStringLiteral("--json")] = [&] { a.json = true; };
        with_value[QStringLiteral("--timeout")] = [&](const QString& v) {
            a.scan_timeout_seconds =
                seconds(QStringLiteral("--timeout"), v, 0.1, MAX_SCAN_TIMEOUT_SECONDS);
        };
    } else if (first == QLatin1String("update")) {
        a.command = Command::update;
        flags[QStringLiteral("--json")] = [&] { a.json = true; };
        flags[QStringLiteral("--password-stdin")] = [&] { a.password_stdin = true; };
        with_value[QStringLiteral("--email")] = [&](const QString& v) { a.email = v; };
        with_value[QStringLiteral("--retries")] = [&](const QString& v) {
            a.retries = whole_number(QStringLiteral("--retries"), v, 0, MAX_RETRIES);
        };
        with_value[QStringLiteral("--parallel")] = [&](const QString& v) {
            a.parallel = whole_number(QStringLiteral("--parallel"), v, 1, 1000);
        };
        with_value[QStringLiteral("--wait-reboot")] = [&](const QString& v) {
            a.wait_reboot_seconds =
                seconds(QStringLiteral("--wait-reboot"), v, 0, MAX_WAIT_SECONDS);
        };
    } else if (first == QLatin1String("forget")) {
        a.command = Command::forget;
    } else {
        usage(QStringLiteral("unknown command \"%1\"").arg(first));
    }

    bool email_given = false;
    for (int i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        if (!arg.startsWith(QLatin1String("-")) || arg == QLatin1String("-")) {
            words << arg;
            continue;
        }
        if (arg == QLatin1String("--")) {
            words << args.mid(i + 1);
            break;
        }
        const int eq = arg.indexOf('=');
        const QString name = eq > 0 ? arg.left(eq) : arg;
        if (name == QLatin1String("--password") || name == QLatin1String("-p")) {
            usage(QStringLiteral(
                "the password is never taken from the command line: type it when asked, "
                "or give it on standard input with --password-stdin"));
        }
        if (const auto flag = flags.find(name); flag != flags.end()) {
            if (eq > 0)
                usage(QStringLiteral("%1 takes no value").arg(name));
            flag->second();
            if (a.command == Command::help || a.command == Command::version)
                return a;
            continue;
        }
        const auto option = with_value.find(name);
        if (option == with_value.end())
            usage(QStringLiteral("unknown option %1 for \"%2\"").arg(name, first));
        QString value;
        if (eq > 0) {
            value = arg.mid(eq + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            usage(QStringLiteral("%1 needs a value").arg(name));
        }
        if (name == QLatin1String("--email"))
            email_given = true;
        option->second(value);
    }

    switch (a.command) {
        case Command::scan:
            if (!words.isEmpty())
                usage(QStringLiteral("scan takes no argument (\"%1\")").arg(words.first()));
            break;
        case Command::update:
            if (words.size() != 1)
                usage(
                    words.isEmpty()
                        ? QStringLiteral("update needs the IMAGE file")
                        : QStringLiteral("update takes one IMAGE file, not %1").arg(words.size()));
            a.image = words.first();
            if (!email_given || a.email.trimmed().isEmpty())
                usage(QStringLiteral(
                    "update needs --email EMAIL, the owner account's e-mail address"));
            break;
        case Command::forget:
            if (words.size() != 1)
                usage(QStringLiteral("forget takes one HOST[:PORT]"));
            read_target(a, words.first());
            break;
        case Command::help:
        case Command::version:
            break;
    }
    return a;
}

QString help_text() {
    return QStringLiteral(
        R"(sarn-k7-update: updates the firmware of every unit of a Sarn K7 mesh from the command line.

Usage:
  sarn-k7-update scan [--json] [--timeout SECONDS]
  sarn-k7-update update IMAGE --email EMAIL [--password-stdin] [--json] [--retries N]
                        [--parallel N] [--wait-reboot SECONDS]
  sarn-k7-update forget HOST[:PORT]
  sarn-k7-update --help | --version

Commands:
  scan      Asks every unit on the network (UDP broadcast to port 20002) and lists each one:
            address, SSH port, role, model, hardware version and whether it can be updated
            (model K7, hardware 1.0, 2.0 or 3.0). --timeout: how long the network must stay
            silent before the scan ends (2 seconds by default).
            --json prints {"units": [{"address", "port", "role", "model", "hardware_version",
            "updatable"}]}.
  update    Finds the main unit, proves the owner's account on it (as the assistant's login
            does), scans, and uploads IMAGE to every updatable satellite at once, then to the
            main unit once every satellite has finished. A satellite whose upload failed holds
            the main unit back; a unit that refused the image (a non-zero "error_code" in its
            answer) counts as finished and is reported as refused.
  forget    Removes a unit's recorded SSH host key (after the unit was replaced or reset);
            PORT is the unit's SSH port, 22 when not given.

Options of update:
  --email EMAIL        the e-mail address of the account that owns the mesh
  --password-stdin     read the password from the first line of standard input; otherwise it
                       is asked for on the terminal, without echo. It is never taken from the
                       command line, and never printed or stored.
  --retries N          try a failed upload again, on a fresh session after a short pause, up to
                       N more times (2 by default). A refused login, a changed host key and a
                       refused image are not tried again.
  --parallel N         upload to at most N satellites at a time (no limit by default)
  --wait-reboot SECONDS  after the uploads, watch the discovery answers until every updated unit
                       has gone away and answers again, and report how long each took (0, the
                       default: do not wait)
  --json               print the report as one JSON document on standard output:
                       {"image": {"path", "size", "crc32"}, "units": [{"address", "port", "role",
                       "model", "hardware_version", "outcome", "attempts", "bytes_sent",
                       "seconds", "error", "error_code", "reply", "back_after_seconds"}]}
                       (keys that do not apply are left out). Without --json: a table.

Outcomes: updated, refused (the unit answered with a non-zero "error_code"), failed,
held_back (the main unit, after a satellite failed), not_updatable (another model or hardware
version), not_back (updated, but it did not answer again within --wait-reboot).

Progress and messages go to standard error (on a terminal, one line per unit redrawn in place);
the report alone goes to standard output.

Exit status:
  0   every updatable unit was updated (and came back, with --wait-reboot)
  1   some updatable unit was not updated
  2   nothing to update
  3   the account could not be proven on the main unit (wrong password, not the owner, or a
      changed host key: the message says which)
  4   no main unit found
  64  bad usage (the command line, an unreadable IMAGE, no password)

The units' host keys are kept in the same store as the Sarn K7 Update Assistant's.
)");
}

}  // namespace cli
