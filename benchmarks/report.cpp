/*
 * Collects benchmark figures and remarks, echoes each to the console as it arrives, and can later
 * repeat them as a table or write them to a Markdown file. Figures and notes are kept in the order
 * they were added, and both outputs follow that order. Whether a target was met is decided by the
 * caller and only stored here, so the summary must be asked for after the last figure is in.
 */
#include "report.h"

#include <QDateTime>
#include <QFile>
#include <QTextStream>

#include <cstdio>

namespace bench {

void say(const QString& line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    // Standard output is block-buffered when it goes to a pipe or file, so without this the
    // progress would show up late.
    std::fflush(stdout);
}

void Report::add(const Figure& figure) {
    figures_.push_back(figure);
    // The texts go through one arg() call, which fills all places in a single pass; a "%1" inside
    // a figure's name is therefore left as it is.
    say(QStringLiteral("  -> %1: %2 (%3; target %4) %5")
            .arg(figure.name, figure.result, figure.measured, figure.target,
                 figure.met ? QStringLiteral("met") : QStringLiteral("MISSED")));
}

void Report::note(const QString& text) {
    notes_.append(text);
    say(QStringLiteral("  note: ") + text);
}

// True as well when no figure has been added.
bool Report::all_met() const {
    for (const Figure& f : figures_) {
        if (!f.met)
            return false;
    }
    return true;
}

void Report::print_table() const {
    say(QString());
    say(QStringLiteral("Results"));
    for (const Figure& f : figures_) {
        // Both marks are eight characters wide, so the names line up.
        say(QStringLiteral("  %1 %2: %3 (target %4) - %5")
                .arg(f.met ? QStringLiteral("[met]   ") : QStringLiteral("[MISSED]"), f.name,
                     f.result, f.target, f.measured));
    }
    for (const QString& n : notes_) say(QStringLiteral("  note: ") + n);
}

// Replaces an earlier results file. Returns false when the file cannot be opened or the stream has
// recorded a write error.
bool Report::write_markdown(const QString& path, const QString& machine) const {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    QTextStream out(&file);
    out << "# Benchmark results\n\n"
        << "Written by `./bench --record` on "
        << QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'"))
        << ". Every ratio compares figures measured in the same run on the same machine.\n\n"
        << "## Machine\n\n"
        << machine << "\n"
        << "## Figures\n\n"
        << "| Benchmark | Result | Target | Met | Measured |\n"
        << "|---|---|---|---|---|\n";
    for (const Figure& f : figures_) {
        out << "| " << f.name << " | " << f.result << " | " << f.target << " | "
            << (f.met ? "yes" : "**no**") << " | " << f.measured << " |\n";
    }
    if (!notes_.isEmpty()) {
        out << "\n## Notes\n\n";
        for (const QString& n : notes_) out << "- " << n << "\n";
    }
    return out.status() == QTextStream::Ok;
}

}  // namespace bench
