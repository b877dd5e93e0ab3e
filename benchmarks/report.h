#pragma once
// The figures of one benchmark run: printed as they come, then as one table, and optionally
// written with the machine's description into a results file.
#include <QString>
#include <QStringList>
#include <vector>

namespace bench {

struct Figure {
    QString name;      // what was compared
    QString measured;  // the raw figures behind the ratio
    QString result;    // the ratio (or the figure) that the target judges
    QString target;
    bool met = false;
};

class Report {
public:
    void add(const Figure& figure);
    // A remark printed under the table (negotiated ciphers, what a choice gains, ...).
    void note(const QString& text);
    bool all_met() const;
    void print_table() const;
    // The results file: machine, table and notes, in Markdown.
    bool write_markdown(const QString& path, const QString& machine) const;

private:
    std::vector<Figure> figures_;
    QStringList notes_;
};

// Console output, flushed line by line: the benchmarks run for minutes.
void say(const QString& line);

}  // namespace bench
