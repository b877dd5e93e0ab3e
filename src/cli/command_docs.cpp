/*
 * Builds the program's texts about itself: the --help screens, the manual as a roff page and as
 * plain text, and the bash completion. Apart from the completion they are filled from the tables
 * of commands, options, outcomes, error kinds and exit codes, so a new row shows up without a
 * change here. Help goes through wrapped and entry, while manual_page escapes table text with
 * roff_escaped. manual_text calls manual_page and reads its roff back, so the two must change
 * together: a request manual_text does not know is dropped with its arguments. The functions
 * return strings and print nothing.
 */
#include "command_docs.h"

#include "command_table.h"
#include "exit_codes.h"
#include "report.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace cli {

namespace {

// Leaves the last column of an 80-column terminal empty. The width includes the indent.
constexpr int HELP_WIDTH = 79;

// `text` in lines of at most `width` characters, each after `indent` blanks; the first line's
// indent is `first_indent` (the caller may have written something before it).
// The words of `text`, an option in brackets with its value ("[--output FILE]") kept as one.
QStringList unbroken_words(const QString& text) {
    QStringList words;
    // The number of brackets still open; above 0, the next word belongs to the last entry. In
    // "[--output FILE] IMAGE" the first word leaves it at 1, "FILE]" is joined on and brings it
    // back to 0, and IMAGE starts a new entry.
    int depth = 0;
    for (const QString& word : text.split(' ', Qt::SkipEmptyParts)) {
        if (depth > 0) {
            words.last() += ' ' + word;
        } else {
            words << word;
            // Only a bracket followed by a dash opens a group. Other brackets, such as the JSON
            // sample in STREAMS, are not counted, so that long text can still break at its blanks.
            if (!word.startsWith(QLatin1String("[-")))
                continue;
        }
        // The floor of 0 keeps a surplus closing bracket from making the depth negative, which
        // would upset the count for the next group.
        depth = std::max(depth + int(word.count('[')) - int(word.count(']')), 0);
    }
    return words;
}

QString wrapped(const QString& text, int indent, int first_indent, int width = HELP_WIDTH) {
    QString out;
    QString line;
    int line_indent = first_indent;
    for (const QString& word : unbroken_words(text)) {
        // With an indent of 8 and 60 characters in the line, a word of 10 still fits (8 + 60 + 1 +
        // 10 = 79) and one of 11 moves down. The test for an empty line lets a word wider than the
        // space stand alone, without an empty line before it.
        if (!line.isEmpty() && line_indent + line.size() + 1 + word.size() > width) {
            out += QString(line_indent, ' ') + line + '\n';
            line.clear();
            // From the second line on the normal indent applies; first_indent served the first
            // line alone.
            line_indent = indent;
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    // The last line is written here even when nothing was collected, so an empty text gives one
    // line of blanks. manual_text checks for that before it calls.
    out += QString(line_indent, ' ') + line + '\n';
    return out;
}

QString option_words(const OptionSpec& o) {
    QString words = QString::fromLatin1(o.name);
    // A null short_name or value means the option has none. With both, the result has the form
    // "-x, --name VALUE".
    if (o.short_name)
        words = QString::fromLatin1(o.short_name) + QStringLiteral(", ") + words;
    if (o.value)
        words += ' ' + QString::fromLatin1(o.value);
    return words;
}

QString synopsis(const CommandSpec& c) {
    QString s = QStringLiteral("sarn-k7-update ") + QString::fromLatin1(c.name);
    // operands must point to a string, an empty one when the command takes none, because its first
    // character is read.
    if (c.operands[0])
        s += ' ' + QString::fromLatin1(c.operands);
    for (const OptionSpec& o : c.options) {
        // The option's name is looked for as a substring of the operands text, so an option
        // written there is not listed a second time.
        if (QString::fromLatin1(c.operands).contains(QLatin1String(o.name)))
            continue;  // already among the operands
        s += QStringLiteral(" [") + QString::fromLatin1(o.name);
        if (o.value)
            s += ' ' + QString::fromLatin1(o.value);
        s += o.repeatable ? QStringLiteral("]...") : QStringLiteral("]");
    }
    return s;
}

// The command in one line, its options left to "COMMAND --help": the summary's usage.
QString short_synopsis(const CommandSpec& c) {
    QString s = QStringLiteral("sarn-k7-update ") + QString::fromLatin1(c.name);
    if (c.operands[0])
        s += ' ' + QString::fromLatin1(c.operands);
    // One option outside the operands is enough for the "[OPTION]..." mark; a command without such
    // an option is shown without it.
    for (const OptionSpec& o : c.options)
        if (!QString::fromLatin1(c.operands).contains(QLatin1String(o.name)))
            return s + QStringLiteral(" [OPTION]...");
    return s;
}

// A term and its text, the text beside the term when it fits, below it otherwise.
QString entry(const QString& term, const QString& text, int indent, int text_column) {
    const QString head = QString(indent, ' ') + term;
    // Both indents are the text column, so the first line begins with blanks that the term can
    // replace.
    const QString body = wrapped(text, text_column, text_column);
    // At least two blanks must separate term and text. With the text at column 25, a head of 23
    // characters fits, and the text continues after cutting the first 23 blanks; a head of 24 puts
    // the text on the next line.
    if (head.size() + 2 <= text_column)
        return head + body.mid(head.size());  // the term in the first line's indent
    return head + '\n' + body;
}

QString roff_escaped(QString text) {
    // Backslashes must be replaced first. Done after the hyphens, this would also double the
    // backslash just written in "\-".
    text.replace('\\', QStringLiteral("\\e"));
    text.replace('-', QStringLiteral("\\-"));
    QStringList lines = text.split('\n');
    for (QString& line : lines)
        if (line.startsWith('.') || line.startsWith('\''))
            line.prepend(QStringLiteral("\\&"));
    return lines.join('\n');
}

const char* const ROLES =
    "Roles: the JSON keeps the units' own words, \"master\" for the main unit and \"slave\" for a "
    "satellite; the table and the progress lines say \"main unit\" and \"satellite\".";

// Used by the help of commands with a report and by the OUTPUT section of the manual. The key
// names are written out by hand, so a change to the report's JSON has to be made here as well.
const char* const STREAMS =
    "Progress and messages go to standard error (on a terminal, one line per unit redrawn in "
    "place; with TERM=dumb or no terminal, plain lines without escape sequences); the report "
    "alone goes to standard output, or to the --output FILE. With --json the report is one JSON "
    "document on every path, failures and Ctrl-C included: {\"format_version\": 1, \"program\", "
    "\"command\", \"started\", \"ended\", \"error\": null or {\"kind\", \"message\"}, "
    "\"discovery\", \"image\", \"units\": [{\"address\" (null when unknown), \"port\", \"role\", "
    "\"model\", \"hardware_version\", \"interface\", \"updatable\", \"outcome\", \"order\", "
    "\"attempts\", \"bytes_sent\", \"seconds\", \"error\", \"error_code\", \"reply\", "
    "\"back_after_seconds\"}]} (keys that do not apply are left out).";

// The commands that print a document of their own (accept, roster) rather than the report.
const char* const OWN_DOCUMENT_STREAMS =
    "Messages go to standard error; what the command lists goes to standard output%1. With "
    "--json it is one JSON document on every path, failures included: the owner digest, the "
    "units or meshes with their host key fingerprints, and the error.";

}  // namespace

namespace {

QString names_of_outcomes() {
    QStringList names;
    for (const OutcomeRow& row : outcome_table()) names << QString::fromLatin1(row.name);
    return names.join(QStringLiteral(", "));
}

QString exit_status_entries() {
    QString out;
    for (const ExitCodeRow& row : exit_code_table())
        out += entry(QString::number(row.code), QString::fromLatin1(row.meaning), 2, 7);
    return out;
}

// The usage and options of one command, as "COMMAND --help" prints them.
QString command_help(const CommandSpec& c) {
    // The first line starts at the margin with "Usage: "; further lines are indented by 8, and
    // unbroken_words keeps an option and its value on the same line.
    QString out = wrapped(QStringLiteral("Usage: ") + synopsis(c), 8, 0);
    out += '\n' + wrapped(command_description(c), 0, 0);
    out += QStringLiteral("\nOptions:\n");
    for (const OptionSpec& o : c.options) out += entry(option_words(o), option_help(o), 2, 25);
    // Written by hand after the table's options, for each command alike.
    out += entry(QStringLiteral("-h, --help"), QStringLiteral("print this help and exit"), 2, 25);
    if (c.report == ReportKind::run_outcomes) {
        out += QStringLiteral("\nOutcomes of a unit in the report:\n");
        // The text column of 17 leaves room for names of up to 13 characters.
        for (const OutcomeRow& row : outcome_table())
            out += entry(QString::fromLatin1(row.name), QString::fromLatin1(row.meaning), 2, 17);
        out += '\n' + wrapped(QString::fromLatin1(ROLES), 0, 0);
    }
    if (c.report != ReportKind::none) {
        out += '\n' + wrapped(QString::fromLatin1(STREAMS), 0, 0);
    } else if (!c.options.empty()) {
        // --output is recognised by the Arguments field it sets, not by its name. The answer
        // decides whether the %1 in OWN_DOCUMENT_STREAMS names the file or vanishes.
        const bool to_file = std::any_of(
            c.options.begin(), c.options.end(),
            [](const OptionSpec& o) { return o.sets == OptionTarget(&Arguments::output_file); });
        out += '\n' +
               wrapped(QString::fromLatin1(OWN_DOCUMENT_STREAMS)
                           .arg(to_file ? QStringLiteral(", or to the --output FILE") : QString()),
                       0, 0);
    }
    // SARN_MANUAL_LOCATION has to be a string literal, since QStringLiteral is applied to it.
    out += '\n' + wrapped(QStringLiteral("The exit status is listed by sarn-k7-update --help, "
                                         "and everything by ") +
                              QStringLiteral(SARN_MANUAL_LOCATION) + QStringLiteral("."),
                          0, 0);
    return out;
}

}  // namespace

QString help_text(const QString& command) {
    if (!command.isEmpty()) {
        // The byte array is kept in a variable so that the pointer from constData() stays valid
        // during the lookup.
        const QByteArray name = command.toUtf8();
        // A name that is not in the table falls through to the summary, the same text an empty
        // name gets.
        if (const CommandSpec* c = command_named(name.constData()))
            return command_help(*c);
    }
    // The first screen (24 lines of 80 columns) holds what to type; the reference follows.
    QString out = QStringLiteral(
        "sarn-k7-update: updates every unit of a Sarn K7 mesh from the command line.\n\n"
        "Usage:\n");
    // Starts at column 2 below "Usage:", with continuation lines at 8.
    for (const CommandSpec& c : command_table()) out += wrapped(short_synopsis(c), 8, 2);
    out += QStringLiteral(
        "  sarn-k7-update COMMAND --help\n  sarn-k7-update --help | --version\n\nCommands:\n");
    for (const CommandSpec& c : command_table())
        out += entry(QString::fromLatin1(c.name), QString::fromLatin1(c.summary), 2, 12);
    out += '\n' +
           wrapped(QStringLiteral("\"sarn-k7-update COMMAND --help\" tells a command's "
                                  "options; below: the outcomes, the error kinds and the "
                                  "exit status; ") +
                       QStringLiteral(SARN_MANUAL_LOCATION) + QStringLiteral(" says all of it."),
                   0, 0);
    out += '\n' + wrapped(QStringLiteral("Outcomes of a unit in the report: ") +
                              names_of_outcomes() + QStringLiteral("."),
                          0, 0);
    out += '\n' + wrapped(QString::fromLatin1(ROLES), 0, 0);
    QStringList kinds;
    for (const ErrorKindRow& row : error_kind_table())
        kinds << QStringLiteral("%1 (%2)").arg(QString::fromLatin1(row.name)).arg(row.exit_code);
    // Kinds are listed as "name (code)", on one flowing paragraph; the manual page gives each kind
    // an entry with its meaning.
    out += '\n' + wrapped(QStringLiteral("Error kinds (the report's \"error\": {\"kind\", "
                                         "\"message\"}, with their exit status): ") +
                              kinds.join(QStringLiteral(", ")) + QStringLiteral("."),
                          0, 0);
    out += QStringLiteral("\nExit status:\n") + exit_status_entries();
    out += '\n' + wrapped(QStringLiteral("The units' host keys are kept in the same store as the "
                                         "Sarn K7 Update Assistant's."),
                          0, 0);
    return out;
}

QString manual_page(const QString& version) {
    QString out = QStringLiteral(
                      ".TH SARN-K7-UPDATE 1 \"\" \"sarn-k7-update %1\" \"User Commands\"\n"
                      ".SH NAME\nsarn\\-k7\\-update \\- update every unit of a Sarn K7 mesh\n"
                      ".SH SYNOPSIS\n")
                      .arg(version);
    for (const CommandSpec& c : command_table())
        out += QStringLiteral(".B ") + roff_escaped(synopsis(c)) + QStringLiteral("\n.br\n");
    out += QStringLiteral(".B sarn\\-k7\\-update \\-\\-help | \\-\\-version\n.SH COMMANDS\n");
    for (const CommandSpec& c : command_table())
        out += QStringLiteral(".TP\n.B %1\n%2\n")
                   .arg(QString::fromLatin1(c.name), roff_escaped(command_description(c)));
    for (const CommandSpec& c : command_table()) {
        // A command without options would otherwise leave a heading with nothing under it.
        if (c.options.empty())
            continue;
        out += QStringLiteral(".SH OPTIONS OF %1\n").arg(QString::fromLatin1(c.name).toUpper());
        for (const OptionSpec& o : c.options)
            out += QStringLiteral(".TP\n.B %1\n%2\n")
                       .arg(roff_escaped(option_words(o)), roff_escaped(option_help(o)));
    }
    out += QStringLiteral(".SH GENERAL OPTIONS\n");
    for (const OptionSpec& o : global_options())
        out += QStringLiteral(".TP\n.B %1\n%2\n")
                   .arg(roff_escaped(option_words(o)), roff_escaped(option_help(o)));
    out += QStringLiteral(".SH OUTCOMES\n");
    for (const OutcomeRow& row : outcome_table())
        out += QStringLiteral(".TP\n.B %1\n%2\n")
                   .arg(roff_escaped(QString::fromLatin1(row.name)),
                        roff_escaped(QString::fromLatin1(row.meaning)));
    out += QStringLiteral(".SH OUTPUT\n") + roff_escaped(QString::fromLatin1(STREAMS)) + '\n' +
           QStringLiteral(".PP\n") + roff_escaped(QString::fromLatin1(ROLES)) + '\n';
    out += QStringLiteral(".SH ERROR KINDS\n");
    for (const ErrorKindRow& row : error_kind_table())
        out += QStringLiteral(".TP\n.B %1\n%2 (exit %3)\n")
                   .arg(roff_escaped(QString::fromLatin1(row.name)),
                        roff_escaped(QString::fromLatin1(row.meaning)))
                   .arg(row.exit_code);
    out += QStringLiteral(".SH EXIT STATUS\n");
    for (const ExitCodeRow& row : exit_code_table())
        out += QStringLiteral(".TP\n.B %1\n%2\n")
                   .arg(row.code)
                   .arg(roff_escaped(QString::fromLatin1(row.meaning)));
    out += QStringLiteral(".SH ENVIRONMENT\n");
    for (const EnvironmentSpec& variable : environment_table())
        out += QStringLiteral(".TP\n.B %1\n%2\n")
                   .arg(roff_escaped(QString::fromLatin1(variable.name)),
                        roff_escaped(QString::fromLatin1(variable.meaning)));
    // This block is already roff: "\e" prints a backslash and "\-" a plain hyphen, so it must not
    // go through roff_escaped, which would make the escapes visible.
    out += QStringLiteral(
        ".SH FILES\n"
        "The units' SSH host keys, one line per unit address and port in the OpenSSH "
        "known_hosts format, shared with the Sarn K7 Update Assistant:\n"
        ".TP\n.I $XDG_DATA_HOME/sarn\\-k7\\-update\\-assistant/known_hosts\n"
        "on Linux (\\fI~/.local/share/sarn\\-k7\\-update\\-assistant/known_hosts\\fR when "
        "XDG_DATA_HOME is unset)\n"
        ".TP\n.I %APPDATA%\\e"
        "sarn\\-k7\\-update\\-assistant\\e"
        "known_hosts\n"
        "on Windows\n");
    out += QStringLiteral(".SH EXAMPLES\n");
    for (const ExampleSpec& example : example_table())
        out += QStringLiteral(".PP\n%1\n.PP\n.RS 4\n.nf\n%2\n.fi\n.RE\n")
                   .arg(roff_escaped(QString::fromLatin1(example.description)),
                        roff_escaped(QString::fromUtf8(example.text).trimmed()));
    out += QStringLiteral(
        ".SH SEE ALSO\n"
        ".BR ssh\\-keygen (1)\n"
        "(its \\-R forgets a host key too),\n"
        ".BR sshd (8)\n"
        "(the known_hosts format);\n"
        ".B sarn\\-k7\\-update\\-assistant\n"
        "(the window that does the same job) and its README.\n");
    return out;
}

// The completion asks the program itself (--complete-args) what may follow the line typed so
// far, so it holds nothing of the commands, their options or the known-hosts store.
QString bash_completion() {
    // The first line of the answer tells the kind and the rest are candidates, hence the slice
    // from 1. "files" makes readline treat them as file names. For the rest, a typed "--opt=va"
    // gives cur "va" and before "--opt=", so the candidate "--opt=value" is cut to "value"; left
    // whole, it would put "--opt=" on the line twice.
    return QStringLiteral(
        R"bash(# bash completion for sarn-k7-update: the program answers what may follow the line typed.
_sarn_k7_update() {
    local line=${COMP_LINE:0:COMP_POINT} cur=${COMP_WORDS[COMP_CWORD]} answer
    mapfile -t answer < <(command "${COMP_WORDS[0]}" --complete-args "$line" 2>/dev/null)
    COMPREPLY=("${answer[@]:1}")
    if [[ ${answer[0]} == files ]]; then
        compopt -o filenames 2>/dev/null
    else
        # bash replaces only what follows the word's last break (":" or "="; COMP_WORDBREAKS):
        # the candidates, whole words, lose what stands before it.
        local word=${line##*[[:space:]]}
        local before=${word%"$cur"}
        [ -n "$before" ] && COMPREPLY=("${COMPREPLY[@]#"$before"}")
    fi
}
complete -F _sarn_k7_update sarn-k7-update
)bash");
}

namespace {

// The roff of manual_page() read back as text: the few requests it writes (.SH, .TP, .PP, .B,
// .I, .BR, .RS/.RE, .nf/.fi, .br) and its escapes, laid out as man lays them out.
QString roff_inline(QString text) {
    // Matches a backslash, an f and one of the four font letters. Being static, the pattern is
    // built once and not for each line.
    static const QRegularExpression fonts(QStringLiteral("\\\\f[BIRP]"));
    text.remove(fonts);
    // "\e" has to come last. The text "\&" is escaped as "\e&"; turning "\e" into a backslash
    // first would make "\&" of it, which the step before would then remove.
    text.replace(QStringLiteral("\\-"), QStringLiteral("-"))
        .replace(QStringLiteral("\\&"), QString())
        .replace(QStringLiteral("\\e"), QStringLiteral("\\"));
    return text;
}

// A request's arguments, double quotes grouping words.
QStringList roff_arguments(const QString& rest) {
    QStringList args;
    QString current;
    bool quoted = false;
    for (const QChar c : rest) {
        if (c == '"') {
            // The quote marks switch grouping on and off and are themselves dropped. A quote left
            // open runs to the end of the line.
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            // Several blanks in a row add no empty arguments, and neither does a pair of quotes
            // with nothing in it.
            if (!current.isEmpty())
                args << current;
            current.clear();
        } else {
            current += c;
        }
    }
    // The last argument has no blank after it, so it is added here.
    if (!current.isEmpty())
        args << current;
    return args;
}

}  // namespace

QString manual_text(const QString& version) {
    constexpr int BODY = 7;  // man's indent of a section's text
    QString out = QStringLiteral("sarn-k7-update %1: the manual\n").arg(version);
    QString paragraph;
    // The indent for terms and paragraphs, changed by .SH, .RS and .RE; body follows it except
    // under a term, where it stands 7 columns further in.
    int indent = BODY;
    int body = BODY;         // the indent of the text after a .TP term
    bool term_next = false;  // the line after .TP is the term
    bool verbatim = false;
    // Filled text is collected in paragraph and written when a request ends it. Requests that
    // change the layout must flush first, because body is read at that moment and the old text
    // would get the new indent.
    const auto flush = [&] {
        if (!paragraph.isEmpty())
            out += wrapped(paragraph, body, body);
        paragraph.clear();
    };
    for (const QString& line : manual_page(version).split('\n')) {
        // Table text that starts with a dot arrives as "\&." and so does not match here; a line
        // starting with "..." is taken as text too.
        if (line.startsWith('.') && !line.startsWith(QLatin1String("..."))) {
            const QString request = line.section(' ', 0, 0);
            // Escapes are resolved before the split, so what the branches below put out is plain
            // text.
            const QStringList args = roff_arguments(roff_inline(line.section(' ', 1)));
            if (request == QLatin1String(".SH")) {
                flush();
                indent = body = BODY;
                // Headings stand at the margin, after an empty line.
                out += '\n' + args.join(' ') + '\n';
            } else if (request == QLatin1String(".TP")) {
                flush();
                term_next = true;
            } else if (request == QLatin1String(".PP")) {
                flush();
                // Ends the deeper indent of a term's text, so that the next paragraph lines up
                // with the section.
                body = indent;
                out += '\n';
            } else if (request == QLatin1String(".br")) {
                flush();
            } else if (request == QLatin1String(".RS")) {
                flush();
                // The amount given after .RS is not read: a level is 7 columns here, which puts
                // the examples at column 14.
                indent += BODY;
                body = indent;
            } else if (request == QLatin1String(".RE")) {
                flush();
                // The floor of BODY keeps a surplus .RE from moving text left of the section's
                // indent.
                indent = std::max(BODY, indent - BODY);
                body = indent;
            } else if (request == QLatin1String(".nf")) {
                // Pending text must be out before verbatim lines begin, because those go straight
                // to the output and would overtake it.
                flush();
                verbatim = true;
            } else if (request == QLatin1String(".fi")) {
                verbatim = false;
            } else if (request == QLatin1String(".B") || request == QLatin1String(".I") ||
                       request == QLatin1String(".BR")) {
                // .BR alternates fonts without blanks between its arguments, so "ssh-keygen (1)"
                // comes out as "ssh-keygen(1)"; .B and .I keep the blank.
                const QString text =
                    request == QLatin1String(".BR") ? args.join(QString()) : args.join(' ');
                // Directly after .TP the line is the term: it goes out at column 7, say, and the
                // text after it is set at 14. Elsewhere the words join the running paragraph.
                if (term_next) {
                    out += QString(indent, ' ') + text + '\n';
                    term_next = false;
                    body = indent + BODY;
                } else {
                    paragraph += (paragraph.isEmpty() ? QString() : QStringLiteral(" ")) + text;
                }
            }
            // Requests end here, and one without a branch, such as .TH, leaves no trace in the
            // text.
            continue;
        }
        // Plain lines still carry escapes, and the "\&" that kept them from being requests is
        // removed here, after the test for a dot.
        const QString text = roff_inline(line);
        if (verbatim) {
            out += QString(indent, ' ') + text + '\n';
        } else if (term_next) {
            // A term may also come as a plain line without .B; it is handled in the same way.
            out += QString(indent, ' ') + text + '\n';
            term_next = false;
            body = indent + BODY;
        } else {
            // Source lines are joined with a blank and wrapped again at 79 columns; surplus blanks
            // disappear when wrapped splits the words.
            paragraph += (paragraph.isEmpty() ? QString() : QStringLiteral(" ")) + text;
        }
    }
    // The last paragraph has no request after it to write it out.
    flush();
    return out;
}

}  // namespace cli
