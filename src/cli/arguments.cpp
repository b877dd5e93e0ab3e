#include "arguments.h"

#include "command_table.h"

#include "wizard/run_image.h"

#include <QHostAddress>
#include <QRegularExpression>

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

bool host_name(const QString& text) {
    static const QRegularExpression name(
        QStringLiteral("^(?=.{1,253}$)[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
                       "(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\\.?$"));
    return name.match(text).hasMatch();
}

// HOST, HOST:PORT, [IPv6]:PORT or a bare IPv6 address, as the host-key store names its entries.
void read_target(Arguments& a, const QString& text) {
    const QString bad = QStringLiteral(
                            "forget takes a unit's IPv4 address, [IPv6 address] or host name, "
                            "optionally with :PORT (not \"%1\")")
                            .arg(text);
    QString host = text;
    QString port;
    if (text.startsWith('[')) {
        const int close = text.indexOf(']');
        if (close < 0)
            usage(bad);
        host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(':'))
                usage(bad);
            port = rest.mid(1);
        }
        QHostAddress address;
        if (!address.setAddress(host) || address.protocol() != QAbstractSocket::IPv6Protocol)
            usage(bad);
    } else if (text.count(':') == 1) {
        host = text.left(text.indexOf(':'));
        port = text.mid(text.indexOf(':') + 1);
    }
    a.forget_port = port.isNull()
                        ? 22
                        : whole_number(QStringLiteral("the port of %1").arg(text), port, 1, 65535);
    QHostAddress address;
    const bool is_address = address.setAddress(host);
    if (!is_address && !host_name(host))
        usage(bad);
    a.forget_host = host;
}

// Sets what one option of the table means.
void apply(Arguments& a, const QString& name, const QString& value) {
    if (name == QLatin1String("--json")) {
        a.json = true;
    } else if (name == QLatin1String("--verbose")) {
        a.verbose = true;
    } else if (name == QLatin1String("--output")) {
        if (value.isEmpty())
            usage(QStringLiteral("--output needs a file name"));
        a.output_file = value;
    } else if (name == QLatin1String("--interface")) {
        if (value.isEmpty())
            usage(QStringLiteral("--interface needs an interface name"));
        a.interfaces << value;
    } else if (name == QLatin1String("--timeout")) {
        a.scan_timeout_seconds = seconds(name, value, 0.1, MAX_SCAN_TIMEOUT_SECONDS);
    } else if (name == QLatin1String("--email")) {
        if (value.trimmed().isEmpty())
            usage(QStringLiteral("update needs --email EMAIL, the owner account's e-mail address"));
        a.email = value;
    } else if (name == QLatin1String("--password-stdin")) {
        a.password_stdin = true;
    } else if (name == QLatin1String("--retries")) {
        a.retries = whole_number(name, value, 0, MAX_RETRIES);
    } else if (name == QLatin1String("--parallel")) {
        a.parallel = whole_number(name, value, 1, DEFAULT_PARALLEL);
    } else if (name == QLatin1String("--wait-reboot")) {
        a.wait_reboot_seconds = seconds(name, value, 0, MAX_WAIT_SECONDS);
    } else if (name == QLatin1String("--dry-run")) {
        a.dry_run = true;
    } else if (name == QLatin1String("--sha256")) {
        const std::optional<QString> hex = wizard::sha256_hex_of(value);
        if (!hex)
            usage(QStringLiteral("--sha256 takes the image's SHA-256: 64 hexadecimal digits"));
        a.sha256 = *hex;
    } else if (name == QLatin1String("--progress")) {
        a.progress_json = value == QLatin1String("json");
    } else if (name == QLatin1String("--force")) {
        a.force = true;
    } else if (name == QLatin1String("--yes")) {
        a.yes = true;
    } else {
        // An option of the table that the program does not know: a fault of the program.
        throw std::logic_error("the option " + name.toStdString() + " has no meaning");
    }
}

// What may come first: a command, or an option that stands alone.
std::vector<const char*> first_words() {
    std::vector<const char*> words = command_names();
    for (const OptionSpec& o : global_options()) words.push_back(o.name);
    return words;
}

// "; did you mean X?" when the table holds a name close to `word`.
QString did_you_mean(const QString& word, const std::vector<const char*>& names) {
    const QString nearest = nearest_name(word, names);
    return nearest.isEmpty() ? QString() : QStringLiteral("; did you mean %1?").arg(nearest);
}

}  // namespace

Arguments parse_arguments(const QStringList& args) {
    Arguments a;
    if (args.isEmpty())
        usage(QStringLiteral("no command given"));

    const QString& first = args.first();
    if (first == QLatin1String("--help") || first == QLatin1String("-h") ||
        first == QLatin1String("help")) {
        a.command = Command::help;
        // "help COMMAND" is "COMMAND --help".
        if (first == QLatin1String("help") && args.size() > 1) {
            const QByteArray name = args[1].toUtf8();
            if (!command_named(name.constData()))
                usage(QStringLiteral("no command \"%1\" to help with%2")
                          .arg(args[1], did_you_mean(args[1], command_names())));
            a.help_command = args[1];
        }
        return a;
    }
    if (first == QLatin1String("--version")) {
        a.command = Command::version;
        return a;
    }
    // The build writes the manual page and the completion with these; they are not for people.
    if (first == QLatin1String("--generate-man") ||
        first == QLatin1String("--generate-completion")) {
        if (args.size() != 2)
            usage(first + QStringLiteral(" takes one FILE"));
        a.command = first == QLatin1String("--generate-man") ? Command::generate_man
                                                             : Command::generate_completion;
        a.generated_file = args[1];
        return a;
    }
    const QByteArray first_name = first.toUtf8();
    const CommandSpec* command = command_named(first_name.constData());
    if (!command)
        usage(QStringLiteral("unknown command \"%1\"%2")
                  .arg(first, did_you_mean(first, first_words())));
    a.command = first == QLatin1String("scan")     ? Command::scan
                : first == QLatin1String("update") ? Command::update
                                                   : Command::forget;

    QStringList words;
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
        const int eq = arg.startsWith(QLatin1String("--")) ? arg.indexOf('=') : -1;
        const QString name = eq > 0 ? arg.left(eq) : arg;
        if (name == QLatin1String("--password") || name == QLatin1String("-p")) {
            usage(QStringLiteral(
                "the password is never taken from the command line: type it when asked, "
                "or give it on standard input with --password-stdin"));
        }
        if (name == QLatin1String("--help") || name == QLatin1String("-h")) {
            a.command = Command::help;
            a.help_command = first;
            return a;
        }
        if (name == QLatin1String("--version")) {
            a.command = Command::version;
            return a;
        }
        const QByteArray name_bytes = name.toUtf8();
        const OptionSpec* option = option_of(*command, name_bytes.constData());
        if (!option)
            usage(QStringLiteral("unknown option %1 for \"%2\"%3")
                      .arg(name, first, did_you_mean(name, option_names(*command))));
        const QString long_name = QString::fromLatin1(option->name);
        QString value;
        if (!option->value) {
            if (eq > 0)
                usage(QStringLiteral("%1 takes no value").arg(long_name));
        } else if (eq > 0) {
            value = arg.mid(eq + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            usage(QStringLiteral("%1 needs a value").arg(long_name));
        }
        if (!option->choices.empty()) {
            QStringList choices;
            for (const char* c : option->choices) choices << QString::fromLatin1(c);
            if (!choices.contains(value))
                usage(QStringLiteral("%1 takes one of: %2").arg(long_name, choices.join(", ")));
        }
        if (long_name == QLatin1String("--email"))
            email_given = true;
        apply(a, long_name, value);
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
            if (!email_given)
                usage(QStringLiteral(
                    "update needs --email EMAIL, the owner account's e-mail address"));
            break;
        case Command::forget:
            if (words.size() != 1)
                usage(QStringLiteral("forget takes one HOST[:PORT]"));
            read_target(a, words.first());
            break;
        default:
            break;
    }
    return a;
}

ReportWish report_wish(const QStringList& args) {
    ReportWish wish;
    if (!args.isEmpty()) {
        const QByteArray first = args.first().toUtf8();
        if (command_named(first.constData()))
            wish.command = args.first();
    }
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--"))
            break;
        if (args[i] == QLatin1String("--json"))
            wish.json = true;
        if ((args[i] == QLatin1String("--output") || args[i] == QLatin1String("-o")) &&
            i + 1 < args.size())
            wish.output_file = args[i + 1];
        if (args[i].startsWith(QLatin1String("--output=")))
            wish.output_file = args[i].mid(9);
    }
    return wish;
}

}  // namespace cli
