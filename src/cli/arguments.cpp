/*
 * Turns the words of a command line into an Arguments value, led by the rows of the command and
 * option tables. parse_arguments tries the words that stand alone, then finds the command, applies
 * its defaults, reads the options in order and hands the other words to the command's operand
 * function. Option values, defaults included, reach their members through apply. A refusal is a
 * UsageError thrown by usage, so the helpers have no error result to check. report_wish reads the
 * same words separately and raises no usage error, so it also serves a line the parser refuses.
 */
#include "arguments.h"

#include "command_table.h"
#include "commands.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <algorithm>
#include <optional>
#include <variant>

namespace cli {

namespace {

// forget's PORT when none is given.
constexpr int DEFAULT_SSH_PORT = 22;

// Must keep throwing: callers go on as if the check had passed, for example by dereferencing an
// optional they have just found empty.
[[noreturn]] void usage(const QString& what) {
    throw UsageError(what.toStdString());
}

int whole_number(const QString& option, const QString& text, int low, int high) {
    bool ok = false;
    const int n = text.toInt(&ok);
    // toInt clears ok for empty text, stray characters and numbers too big for an int. Both bounds
    // are allowed: with 1 to 65535, "65535" passes and "65536" is refused.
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
    // The lookahead caps the whole name at 253 characters, a closing dot included. Each label has
    // 1 to 63 (1 + 61 + 1) and neither starts nor ends with a hyphen.
    static const QRegularExpression name(
        QStringLiteral("^(?=.{1,253}$)[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
                       "(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\\.?$"));
    return name.match(text).hasMatch();
}

// forget takes every form of a host the store writes and ssh-keygen -R takes: HOST, HOST:PORT,
// [HOST] and [HOST]:PORT, where HOST is an IPv4 address, an IPv6 address (bare only without a
// port) or a host name.
void read_target(Arguments& a, const QString& text) {
    const QString bad = QStringLiteral(
                            "forget takes a unit's address or host name as the known-hosts store "
                            "writes it: HOST, HOST:PORT or [HOST]:PORT (not \"%1\")")
                            .arg(text);
    QString host = text;
    QString port;
    if (text.startsWith('[')) {
        const int close = text.indexOf(']');
        if (close < 0)
            usage(bad);
        // "[::1]:2222" gives the host "::1" and the rest ":2222", so the port is "2222". "[::1]"
        // leaves the port null.
        host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(':'))
                usage(bad);
            port = rest.mid(1);
        }
    } else if (text.count(':') == 1) {
        // Exactly one colon parts host and port. A bare IPv6 address such as "::1" has more, skips
        // this branch and stays whole as the host.
        host = text.left(text.indexOf(':'));
        port = text.mid(text.indexOf(':') + 1);
    }
    // Null means no port was written. "host:" gives an empty port that is not null, so it goes to
    // whole_number and is refused instead of becoming 22.
    a.forget_port = port.isNull()
                        ? DEFAULT_SSH_PORT
                        : whole_number(QStringLiteral("the port of %1").arg(text), port, 1, 65535);
    QHostAddress address;
    const bool is_address = address.setAddress(host);
    // This also refuses an empty host, as in "[]" or ":22": it is no address, and a name needs at
    // least one character.
    if (!is_address && !host_name(host))
        usage(bad);
    a.forget_host = host;
}

// Reads `value` into the member the option's row names, checked against the row's range.
void apply(Arguments& a, const OptionSpec& o, const QString& value) {
    // The order matters: the empty check sees the raw text, then the row's form may rewrite it,
    // and only the rewritten text is range-checked and stored.
    const QString name = QString::fromLatin1(o.name);
    if (o.value && o.if_empty && value.trimmed().isEmpty())
        usage(QString::fromLatin1(o.if_empty));
    QString read = value;
    if (o.value && o.form) {
        const std::optional<QString> formed = o.form(value);
        if (!formed)
            usage(QString::fromLatin1(o.if_malformed));
        read = *formed;
    }
    // The type of the member pointer in the row decides how the text is read. A flag ignores the
    // text and can only be switched on. A list grows with each use, a default staying in front,
    // while for the other types the last value wins.
    struct Setter {
        Arguments& a;
        const OptionSpec& o;
        const QString& name;
        const QString& value;
        void operator()(std::monostate) const {}
        void operator()(bool Arguments::*member) const { a.*member = true; }
        void operator()(QString Arguments::*member) const { a.*member = value; }
        void operator()(QStringList Arguments::*member) const { (a.*member) << value; }
        void operator()(int Arguments::*member) const {
            a.*member = whole_number(name, value, int(o.low), int(o.high));
        }
        void operator()(double Arguments::*member) const {
            a.*member = seconds(name, value, o.low, o.high);
        }
    };
    std::visit(Setter{a, o, name, read}, o.sets);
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

// "help", "help COMMAND", --help, --version and the generators stand first and alone: what they
// ask for, or nothing when the command line starts otherwise.
std::optional<Arguments> standalone(const QStringList& args) {
    // Needs at least one word; parse_arguments has already refused an empty list.
    const QString& first = args.first();
    Arguments a;
    if (first == QLatin1String("help")) {
        a.run = run_help;
        // "help COMMAND" is "COMMAND --help".
        if (args.size() > 1) {
            // Kept in a local because constData() points into these bytes, which must live through
            // the lookup.
            const QByteArray name = args[1].toUtf8();
            if (!command_named(name.constData()))
                usage(QStringLiteral("no command \"%1\" to help with%2")
                          .arg(args[1], did_you_mean(args[1], command_names())));
            a.help_command = args[1];
        }
        return a;
    }
    const QByteArray name = first.toUtf8();
    const OptionSpec* option = standalone_option(name.constData());
    if (!option)
        return std::nullopt;
    a.run = option->run;
    if (option->value) {
        // Exactly two words: the option and its value.
        if (args.size() != 2)
            usage(first + QStringLiteral(" takes one ") + QString::fromLatin1(option->value));
        apply(a, *option, args[1]);
    }
    return a;
}

// The value of the option at args[i], from "--name=value" or the next word (which i then passes).
QString value_of(const OptionSpec& option, const QStringList& args, int& i, int eq) {
    // Messages use the long name even when the short one was typed.
    const QString long_name = QString::fromLatin1(option.name);
    QString value;
    if (!option.value) {
        if (eq > 0)
            usage(QStringLiteral("%1 takes no value").arg(long_name));
    } else if (eq > 0) {
        // "--name=" gives an empty value here, not a missing one; apply decides whether the row
        // allows it.
        value = args[i].mid(eq + 1);
    } else if (i + 1 < args.size()) {
        // Moves the caller's index too, so the loop does not read the value again as an option or
        // operand. The word is taken even when it starts with a dash.
        value = args[++i];
    } else {
        usage(QStringLiteral("%1 needs a value").arg(long_name));
    }
    // The match is exact, case included. Defaults go straight to apply and are not held against
    // the choices.
    if (!option.choices.empty()) {
        QStringList choices;
        for (const char* c : option.choices) choices << QString::fromLatin1(c);
        if (!choices.contains(value))
            usage(QStringLiteral("%1 takes one of: %2").arg(long_name, choices.join(", ")));
    }
    return value;
}

// Reads the option at args[i] (and its value) into `a`. False when it is --help or --version,
// which the command line then asks for instead (a.run).
bool read_option(Arguments& a, const CommandSpec& command, const QStringList& args, int& i,
                 std::vector<const OptionSpec*>& given) {
    const QString& arg = args[i];
    // Only long options are split: "--name=5" gives eq 6, the name "--name" and later the value
    // "5". Without a split eq is -1, so the tests for eq > 0 fail.
    const int eq = arg.startsWith(QLatin1String("--")) ? arg.indexOf('=') : -1;
    const QString name = eq > 0 ? arg.left(eq) : arg;
    // Tested before the table lookup and on the name cut at "=", so "--password=..." gets this
    // answer too. The message repeats no part of the word, which may hold the password.
    if (name == QLatin1String("--password") || name == QLatin1String("-p")) {
        usage(
            QStringLiteral("the password is never taken from the command line: type it when asked, "
                           "or give it on standard input with --password-stdin"));
    }
    for (const OptionSpec& global : global_options()) {
        if (name == QLatin1String(global.name) ||
            (global.short_name && name == QLatin1String(global.short_name))) {
            a.run = global.run;
            // Makes "COMMAND --help" ask for the same help as "help COMMAND".
            a.help_command = QString::fromLatin1(command.name);
            return false;
        }
    }
    const QByteArray name_bytes = name.toUtf8();
    const OptionSpec* option = option_of(command, name_bytes.constData());
    if (!option)
        usage(QStringLiteral("unknown option %1 for \"%2\"%3")
                  .arg(name, QString::fromLatin1(command.name),
                       did_you_mean(name, option_names(command))));
    const QString value = value_of(*option, args, i, eq);
    // The check for required options compares row addresses, so option_of has to return the
    // command's own row, not a copy.
    given.push_back(option);
    apply(a, *option, value);
    return true;
}

}  // namespace

Arguments parse_arguments(const QStringList& args) {
    if (args.isEmpty())
        usage(QStringLiteral("no command given"));
    if (std::optional<Arguments> alone = standalone(args))
        return *alone;
    const QString& first = args.first();
    const QByteArray first_name = first.toUtf8();
    const CommandSpec* command = command_named(first_name.constData());
    if (!command)
        usage(QStringLiteral("unknown command \"%1\"%2")
                  .arg(first, did_you_mean(first, first_words())));

    Arguments a;
    a.run = command->run;
    // Defaults go in first so that given options overwrite them. They are not noted in `given`, so
    // a default does not satisfy a required option.
    for (const OptionSpec& o : command->options)
        if (!o.default_value.isNull())
            apply(a, o, o.default_value);
    QStringList words;
    std::vector<const OptionSpec*> given;
    for (int i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        // A lone "-" counts as an operand. Other operands that start with a dash must follow "--".
        if (!arg.startsWith(QLatin1String("-")) || arg == QLatin1String("-")) {
            words << arg;
            continue;
        }
        if (arg == QLatin1String("--")) {
            words << args.mid(i + 1);
            break;
        }
        // Leaves before the operand and required checks, so help for a command works without its
        // operands. An error in an earlier word has already been thrown.
        if (!read_option(a, *command, args, i, given))
            return a;
    }
    command->take_operands(a, words);
    // `o` must stay a reference: a copy would have another address and never be found in `given`.
    // The row's if_empty doubles as the message here.
    for (const OptionSpec& o : command->options)
        if (o.required && std::find(given.begin(), given.end(), &o) == given.end())
            usage(QString::fromLatin1(o.if_empty));
    return a;
}

// The message names scan outright, so it does not suit another command.
void take_no_operands(Arguments&, const QStringList& words) {
    if (!words.isEmpty())
        usage(QStringLiteral("scan takes no argument (\"%1\")").arg(words.first()));
}

void take_image_operand(Arguments& a, const QStringList& words) {
    if (words.size() != 1)
        usage(words.isEmpty()
                  ? QStringLiteral("update needs the IMAGE file")
                  : QStringLiteral("update takes one IMAGE file, not %1").arg(words.size()));
    // Only the path is stored; nothing here opens the file.
    a.image = words.first();
}

void take_forget_target(Arguments& a, const QStringList& words) {
    if (words.size() != 1)
        usage(QStringLiteral("forget takes one HOST[:PORT]"));
    read_target(a, words.first());
}

// Looks at each word on its own and passes over what it does not know, where parse_arguments would
// throw.
ReportWish report_wish(const QStringList& args) {
    ReportWish wish;
    const CommandSpec* command = nullptr;
    if (!args.isEmpty()) {
        const QByteArray first = args.first().toUtf8();
        command = command_named(first.constData());
        if (command)
            wish.command = args.first();
    }
    // The table's rows say which options ask for JSON and for a report file: any command's, so
    // that a usage error (an option in the wrong command's line included) comes out as asked.
    std::vector<const OptionSpec*> rows;
    // Only pointers are kept, so the table must outlive this loop. Options shared by several
    // commands may appear more than once, which merely repeats the same assignment.
    for (const CommandSpec& c : command_table())
        for (const OptionSpec& option : c.options) rows.push_back(&option);
    const auto sets = [](const OptionSpec& option, OptionTarget target) {
        // Equal only when both variants hold the same kind of member pointer and point to the same
        // member, so the option's spelling plays no part.
        return option.sets == target;
    };
    const auto named = [](const OptionSpec& option, const QString& word) {
        return word == QLatin1String(option.name) ||
               (option.short_name && word == QLatin1String(option.short_name));
    };
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--"))
            break;
        for (const OptionSpec* row : rows) {
            const OptionSpec& option = *row;
            if (sets(option, &Arguments::json) && named(option, args[i]))
                wish.json = true;
            if (!sets(option, &Arguments::output_file))
                continue;
            // As the last word the option has no value, and the wish stays as it was. A later
            // report file replaces an earlier one.
            if (named(option, args[i]) && i + 1 < args.size())
                wish.output_file = args[i + 1];
            // Covers the "--name=value" form, for the long name only, as in read_option.
            const QString joined = QLatin1String(option.name) + QLatin1Char('=');
            if (args[i].startsWith(joined))
                wish.output_file = args[i].mid(joined.size());
        }
    }
    return wish;
}

}  // namespace cli
