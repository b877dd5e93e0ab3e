/*
 * Turns the tables of commands, outcomes, error kinds and exit codes into three finished texts:
 * the help for a terminal, a manual page in roff and a bash completion script. The help and the
 * manual share the helpers that spell an option and a command's synopsis; after that the help goes
 * through the line wrapping and the manual through the roff escaping. The completion reads the
 * tables directly, because it needs bare words rather than sentences. The functions keep no state
 * between calls: each builds one string and returns it.
 */
#include "command_docs.h"

#include "command_table.h"
#include "exit_codes.h"
#include "report.h"

#include <QStringList>

namespace cli {

namespace {

constexpr int HELP_WIDTH = 79;

// `text` in lines of at most `width` characters, each after `indent` blanks; the first line's
// indent is `first_indent` (the caller may have written something before it).
QString wrapped(const QString& text, int indent, int first_indent, int width = HELP_WIDTH) {
    QString out;
    QString line;
    int line_indent = first_indent;
    // Runs of blanks collapse here, but only blanks separate words: a line break inside the text
    // would stay in its word and upset the width count.
    for (const QString& word : text.split(' ', Qt::SkipEmptyParts)) {
        // The count takes in the indent, the line so far, one blank and the new word. With an
        // indent of 12 and 60 characters written, a word of 6 gives 79 and stays, a word of 7
        // gives 80 and starts a new line. A word too long for any line is not split; the test for
        // an empty line keeps a blank line from being written before it.
        if (!line.isEmpty() && line_indent + line.size() + 1 + word.size() > width) {
            out += QString(line_indent, ' ') + line + '\n';
            line.clear();
            line_indent = indent;
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    // The last line is written without a test, so the result ends in a line break even for an
    // empty text.
    out += QString(line_indent, ' ') + line + '\n';
    return out;
}

// The short name comes first and the value last, as in "-o, --output FILE"; a flag without a short
// name is just its long name.
QString option_words(const OptionSpec& o) {
    QString words = QString::fromLatin1(o.name);
    if (o.short_name)
        words = QString::fromLatin1(o.short_name) + QStringLiteral(", ") + words;
    if (o.value)
        words += ' ' + QString::fromLatin1(o.value);
    return words;
}

// Operands stand bare because they are required, and options follow in brackets, with dots after
// those that may be repeated: "[--interface NAME]...".
QString synopsis(const CommandSpec& c) {
    QString s = QStringLiteral("sarn-k7-update ") + QString::fromLatin1(c.name);
    // A command without operands has an empty string here, not a null pointer, since the first
    // character is read untested.
    if (c.operands[0])
        s += ' ' + QString::fromLatin1(c.operands);
    for (const OptionSpec& o : c.options) {
        // The operands of update are "IMAGE --email EMAIL", so --email is skipped here and does
        // not show up a second time as optional. The test is a plain substring search, so an
        // option whose name is part of a longer one in the operands would be skipped too.
        if (QString::fromLatin1(c.operands).contains(QLatin1String(o.name)))
            continue;  // already among the operands
        s += QStringLiteral(" [") + QString::fromLatin1(o.name);
        if (o.value)
            s += ' ' + QString::fromLatin1(o.value);
        s += o.repeatable ? QStringLiteral("]...") : QStringLiteral("]");
    }
    return s;
}

// A term and its text, the text beside the term when it fits, below it otherwise.
QString entry(const QString& term, const QString& text, int indent, int text_column) {
    const QString head = QString(indent, ' ') + term;
    const QString body = wrapped(text, text_column, text_column);
    // At least two blanks must part the term from its text. "--wait-reboot SECONDS" after 2 blanks
    // is 23 characters, and 23 + 2 just fits column 25; one character more moves the text to the
    // next line. When it fits, the body's first 23 characters, all of them indent, are cut and the
    // term takes their place.
    if (head.size() + 2 <= text_column)
        return head + body.mid(head.size());  // the term in the first line's indent
    return head + '\n' + body;
}

// Makes plain text literal for roff, so that "--output" becomes "\-\-output".
QString roff_escaped(QString text) {
    // Backslashes go first: done after the hyphens, this would also rewrite the backslashes that
    // the hyphen step has just added.
    text.replace('\\', QStringLiteral("\\e"));
    text.replace('-', QStringLiteral("\\-"));
    QStringList lines = text.split('\n');
    // A line that begins with a dot or an apostrophe would be read as a roff request; the
    // zero-width "\&" before it makes it text. It is added last so that its own backslash is not
    // escaped.
    for (QString& line : lines)
        if (line.startsWith('.') || line.startsWith('\''))
            line.prepend(QStringLiteral("\\&"));
    return lines.join('\n');
}

const char* const ROLES =
    "Roles: the JSON keeps the units' own words, \"master\" for the main unit and \"slave\" for a "
    "satellite; the table and the progress lines say \"main unit\" and \"satellite\".";

// Used by both the help and the manual, so it is kept free of roff markup and escaped on the
// manual's way. The report's keys are typed out here, not taken from a table, so a change to them
// must be made here as well.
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

}  // namespace

// Each section sets its own text column to suit its terms: 12 for commands, 25 for options and
// error kinds, 17 for outcomes, 7 for exit codes.
QString help_text() {
    QString out = QStringLiteral(
        "sarn-k7-update: updates the firmware of every unit of a Sarn K7 mesh from the command "
        "line.\n\nUsage:\n");
    for (const CommandSpec& c : command_table()) out += wrapped(synopsis(c), 8, 2);
    out += QStringLiteral("  sarn-k7-update --help | --version\n\nCommands:\n");
    for (const CommandSpec& c : command_table())
        out += entry(QString::fromLatin1(c.name), QString::fromLatin1(c.description), 2, 12);
    // A command without options, such as forget, gets no heading.
    for (const CommandSpec& c : command_table()) {
        if (c.options.empty())
            continue;
        out += QStringLiteral("\nOptions of %1:\n").arg(QString::fromLatin1(c.name));
        for (const OptionSpec& o : c.options)
            out += entry(option_words(o), QString::fromLatin1(o.help), 2, 25);
    }
    out += QStringLiteral("\nOutcomes of a unit in the report:\n");
    for (const OutcomeRow& row : outcome_table())
        out += entry(QString::fromLatin1(row.name), QString::fromLatin1(row.meaning), 2, 17);
    out += '\n' + wrapped(QString::fromLatin1(ROLES), 0, 0);
    out += '\n' + wrapped(QString::fromLatin1(STREAMS), 0, 0);
    out += QStringLiteral("\nError kinds (the report's \"error\": {\"kind\", \"message\"}):\n");
    // The exit code is filled into its own short piece before joining, so a percent sign in the
    // meaning is left alone: "the command line cannot be used (exit 64)".
    for (const ErrorKindRow& row : error_kind_table())
        out += entry(
            QString::fromLatin1(row.name),
            QString::fromLatin1(row.meaning) + QStringLiteral(" (exit %1)").arg(row.exit_code), 2,
            25);
    out += QStringLiteral("\nExit status:\n");
    for (const ExitCodeRow& row : exit_code_table())
        out += entry(QString::number(row.code), QString::fromLatin1(row.meaning), 2, 7);
    out += QStringLiteral(
        "\nThe units' host keys are kept in the same store as the Sarn K7 Update Assistant's.\n");
    return out;
}

// Writes the same tables as the help, but leaves the line filling to roff. Texts from the tables
// pass through roff_escaped, while the literals here carry their escapes already; escaping those
// again would print the backslashes.
QString manual_page(const QString& version) {
    QString out = QStringLiteral(
                      ".TH SARN-K7-UPDATE 1 \"\" \"sarn-k7-update %1\" \"User Commands\"\n"
                      ".SH NAME\nsarn\\-k7\\-update \\- update every unit of a Sarn K7 mesh\n"
                      ".SH SYNOPSIS\n")
                      .arg(version);
    // Without the ".br" roff would be free to run the synopses together on one line.
    for (const CommandSpec& c : command_table())
        out += QStringLiteral(".B ") + roff_escaped(synopsis(c)) + QStringLiteral("\n.br\n");
    out += QStringLiteral(".B sarn\\-k7\\-update \\-\\-help | \\-\\-version\n.SH COMMANDS\n");
    for (const CommandSpec& c : command_table())
        out +=
            QStringLiteral(".TP\n.B %1\n%2\n")
                .arg(QString::fromLatin1(c.name), roff_escaped(QString::fromLatin1(c.description)));
    for (const CommandSpec& c : command_table()) {
        if (c.options.empty())
            continue;
        out += QStringLiteral(".SH OPTIONS OF %1\n").arg(QString::fromLatin1(c.name).toUpper());
        for (const OptionSpec& o : c.options)
            out +=
                QStringLiteral(".TP\n.B %1\n%2\n")
                    .arg(roff_escaped(option_words(o)), roff_escaped(QString::fromLatin1(o.help)));
    }
    out += QStringLiteral(".SH GENERAL OPTIONS\n");
    for (const OptionSpec& o : global_options())
        out += QStringLiteral(".TP\n.B %1\n%2\n")
                   .arg(roff_escaped(option_words(o)), roff_escaped(QString::fromLatin1(o.help)));
    out += QStringLiteral(".SH OUTCOMES\n");
    for (const OutcomeRow& row : outcome_table())
        out += QStringLiteral(".TP\n.B %1\n%2\n")
                   .arg(roff_escaped(QString::fromLatin1(row.name)),
                        roff_escaped(QString::fromLatin1(row.meaning)));
    out += QStringLiteral(".SH OUTPUT\n") + roff_escaped(QString::fromLatin1(STREAMS)) + '\n' +
           QStringLiteral(".PP\n") + roff_escaped(QString::fromLatin1(ROLES)) + '\n';
    out += QStringLiteral(".SH ERROR KINDS\n");
    // The two strings go in together in one pass, and the number then takes the lowest marker
    // left, %3. A name or meaning holding a marker such as %1 would catch the number instead.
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
    out += QStringLiteral(
        ".SH FILES\nThe units' SSH host keys: "
        "\\fI$XDG_DATA_HOME/sarn\\-k7\\-update\\-assistant/known_hosts\\fR "
        "(\\fI~/.local/share/...\\fR when unset), shared with the Sarn K7 Update Assistant.\n");
    return out;
}

// Builds one outer case branch per command. Inside it, the word before the cursor is tried first,
// as an option waiting for its value; then come option names if the current word starts with a
// hyphen, and the operand otherwise.
QString bash_completion() {
    QString commands;
    QString cases;
    for (const CommandSpec& c : command_table()) {
        // The trailing blank also parts the last command from the global options, which follow
        // directly in the script's word list.
        commands += QString::fromLatin1(c.name) + ' ';
        QStringList words;
        QString value_cases;
        for (const OptionSpec& o : c.options) {
            words << QString::fromLatin1(o.name);
            if (o.short_name)
                words << QString::fromLatin1(o.short_name);
            // A flag takes no value, so the word after it is completed like any other.
            if (!o.value)
                continue;
            QString names = QString::fromLatin1(o.name);
            if (o.short_name)
                names += '|' + QString::fromLatin1(o.short_name);
            QString action;
            // A fixed word list wins, then file names for a value called exactly "FILE"; for other
            // values, such as SECONDS, nothing is offered.
            if (!o.choices.empty()) {
                QStringList choices;
                for (const char* ch : o.choices) choices << QString::fromLatin1(ch);
                action = QStringLiteral("COMPREPLY=($(compgen -W \"%1\" -- \"$cur\"))")
                             .arg(choices.join(' '));
            } else if (QString::fromLatin1(o.value) == QLatin1String("FILE")) {
                action = QStringLiteral("COMPREPLY=($(compgen -f -- \"$cur\"))");
            } else {
                action = QStringLiteral("COMPREPLY=()");
            }
            // The return keeps the operand's completion below from overwriting this answer. The
            // pattern for --output is "--output|-o".
            value_cases += QStringLiteral("                %1) %2; return ;;\n").arg(names, action);
        }
        // Only a file operand can be completed; a host, like no operand at all, yields an empty
        // list.
        const QString operand = c.operand_kind == OperandKind::file
                                    ? QStringLiteral("COMPREPLY=($(compgen -f -- \"$cur\"))")
                                    : QStringLiteral("COMPREPLY=()");
        // --help is added by hand because it is not among a command's own options. For forget the
        // inner case has no branches, which bash accepts.
        cases += QStringLiteral(
                     "        %1)\n"
                     "            case \"$prev\" in\n%2"
                     "            esac\n"
                     "            if [[ $cur == -* ]]; then\n"
                     "                COMPREPLY=($(compgen -W \"%3 --help\" -- \"$cur\"))\n"
                     "            else\n"
                     "                %4\n"
                     "            fi ;;\n")
                     .arg(QString::fromLatin1(c.name), value_cases, words.join(' '), operand);
    }
    QStringList global;
    for (const OptionSpec& o : global_options()) {
        global << QString::fromLatin1(o.name);
        if (o.short_name)
            global << QString::fromLatin1(o.short_name);
    }
    // The first word is completed from the commands and global options; from the second on, the
    // command already typed picks the branch.
    return QStringLiteral(
               "# bash completion for sarn-k7-update, written from its table of commands and "
               "options\n"
               "_sarn_k7_update() {\n"
               "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
               "    if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
               "        COMPREPLY=($(compgen -W \"%1%2\" -- \"$cur\"))\n"
               "        return\n"
               "    fi\n"
               "    case \"${COMP_WORDS[1]}\" in\n%3"
               "    esac\n"
               "}\n"
               "complete -F _sarn_k7_update sarn-k7-update\n")
        .arg(commands, global.join(' '), cases);
}

}  // namespace cli
