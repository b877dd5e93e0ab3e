#include "report.h"

#include "closing_sentence.h"
#include "command_table.h"

#include "qrx_tools/qrxv2/proto/common/crc32.h"
#include "qrx_tools/qrxv2/proto/qsn/packet.h"
#include "wizard/terminal_text.h"
#include "wizard/update_plan.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace cli {

namespace {

// Seconds to the millisecond: enough for a person, stable for a script.
double rounded(double seconds) {
    // 1.23456 becomes 1.235: times 1000 it is 1234.56, rounded 1235, then divided again.
    return std::round(seconds * 1000) / 1000;
}

// An object whose keys keep the order they are given in (QJsonObject sorts them), so that a
// report reads as documented: where the unit is, then what happened to it.
using Fields = std::vector<std::pair<const char*, QJsonValue>>;

QByteArray value_text(const QJsonValue& value) {
    // A QJsonDocument holds only an array or an object at its top, so a single value travels in a
    // one-element array: the text a becomes ["a"], and dropping the first and last byte leaves
    // "a". Escapes and number format stay Qt's own this way.
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);  // without the array's brackets
}

// indent is that of the line the object starts on: its keys go four blanks deeper and the closing
// brace comes back to it. The opening brace gets none, because the caller has already written what
// stands before it.
QByteArray object_text(const Fields& fields, const QByteArray& indent) {
    if (fields.empty())
        return "{}";
    QByteArray out = "{\n";
    for (size_t i = 0; i < fields.size(); ++i) {
        // The last field goes without a comma, which JSON forbids there. The key passes through
        // value_text() too, which puts it in quotes.
        out += indent + "    " + value_text(QString::fromLatin1(fields[i].first)) + ": " +
               value_text(fields[i].second) + (i + 1 < fields.size() ? ",\n" : "\n");
    }
    return out + indent + "}";
}

// Takes objects already rendered. Each must have been built with an indent four blanks deeper than
// this one, or its closing brace would not line up: report_json() gives object_text() 8 blanks and
// this function 4.
QByteArray list_text(const std::vector<QByteArray>& objects, const QByteArray& indent) {
    if (objects.empty())
        return "[]";
    QByteArray out = "[\n";
    for (size_t i = 0; i < objects.size(); ++i)
        out += indent + "    " + objects[i] + (i + 1 < objects.size() ? ",\n" : "\n");
    return out + indent + "]";
}

QJsonValue text_or_null(const QString& s) {
    return s.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(s);
}

Fields unit_fields(const UnitReport& r, bool update) {
    Fields f{{"address", r.unit.ip ? QJsonValue(*r.unit.ip) : QJsonValue(QJsonValue::Null)},
             {"port", r.unit.qrx_port},
             {"role", r.role},
             {"model", r.unit.device_model},
             {"hardware_version", r.unit.hardware_version},
             {"interface", text_or_null(r.interface)},
             {"updatable", r.updatable}};
    if (r.key) {
        f.emplace_back("fingerprint", text_or_null(r.key->fingerprint));
        f.emplace_back("accepted", r.key->accepted);
        if (!r.key->error.isEmpty())
            f.emplace_back("error", r.key->error);
        if (!r.key->error_kind.isEmpty())
            f.emplace_back("error_kind", r.key->error_kind);
    }
    if (!update)
        return f;
    f.emplace_back("outcome", outcome_name(r.outcome));
    if (r.order > 0)
        f.emplace_back("order", r.order);
    if (r.attempts > 0) {
        f.emplace_back("attempts", r.attempts);
        f.emplace_back("bytes_sent", double(r.bytes_sent));
        f.emplace_back("seconds", rounded(r.seconds));
    }
    if (!r.error.isEmpty())
        f.emplace_back("error", r.error);
    if (!r.error_kind.isEmpty())
        f.emplace_back("error_kind", r.error_kind);
    if (r.error_code)
        f.emplace_back("error_code", double(*r.error_code));
    if (r.reply)
        f.emplace_back("reply", *r.reply);
    if (r.back_after_seconds)
        f.emplace_back("back_after_seconds", rounded(*r.back_after_seconds));
    return f;
}

// Columns as wide as their widest cell on the terminal, two blanks apart.
QString table(const QList<QStringList>& rows) {
    // The first pass finds the widths. Rows may differ in length, so the list grows by a zero when
    // a cell lies beyond the columns met so far.
    QList<int> widths;
    for (const QStringList& row : rows) {
        for (int i = 0; i < row.size(); ++i) {
            if (widths.size() <= i)
                widths << 0;
            // Terminal columns, not characters: one character can take two columns there, or none.
            widths[i] = std::max(widths[i], wizard::display_columns(row[i]));
        }
    }
    QString out;
    for (const QStringList& row : rows) {
        QString line;
        for (int i = 0; i < row.size(); ++i) {
            line += row[i];
            // The last cell is not padded, so it leaves no blanks at the line's end. In a column 7
            // wide, a cell of 4 gets 7 + 2 - 4 = 5 blanks.
            if (i + 1 < row.size())
                line += QString(widths[i] + 2 - wizard::display_columns(row[i]), ' ');
        }
        out += line + '\n';
    }
    return out;
}

}  // namespace

QStringList wrapped_lines(const QString& text, int columns) {
    QStringList lines;
    QString line;
    for (const QString& word : text.split(' ', Qt::SkipEmptyParts)) {
        const QString candidate = line.isEmpty() ? word : line + ' ' + word;
        if (wizard::display_columns(candidate) <= columns) {
            line = candidate;
            continue;
        }
        if (!line.isEmpty())
            lines << line;
        line = wizard::cut_to_columns(word, columns);
    }
    if (!line.isEmpty())
        lines << line;
    return lines;
}

namespace {

// A column of the table for people: `drop` orders the columns that may go when the terminal is
// too narrow (the lowest first; 0: never dropped; -1: empty, first to go).
struct Column {
    QString heading;
    int drop = 0;
    QStringList cells = {};
};

int width_of(const Column& c) {
    int w = wizard::display_columns(c.heading);
    for (const QString& cell : c.cells) w = std::max(w, wizard::display_columns(cell));
    return w;
}

int line_width(const std::vector<Column>& columns) {
    int total = 0;
    for (const Column& c : columns) total += width_of(c) + 2;
    return columns.empty() ? 0 : total - 2;
}

QList<QStringList> rows_of(const std::vector<Column>& columns, int units) {
    QList<QStringList> rows;
    QStringList heading;
    for (const Column& c : columns) heading << c.heading;
    rows << heading;
    for (int i = 0; i < units; ++i) {
        QStringList row;
        for (const Column& c : columns) row << c.cells[i];
        rows << row;
    }
    return rows;
}

// The table in `width` columns (0: as wide as it needs). When the whole of it does not fit, the
// detail of a unit goes to lines of its own below the unit's row, then the columns least worth
// it go, then the widest cells are cut.
QString fitted_table(std::vector<Column> columns, const QStringList& details, int units,
                     int width) {
    if (width <= 0) {
        if (!details.isEmpty())
            columns.push_back(Column{QStringLiteral("detail"), 0, details});
        return table(rows_of(columns, units));
    }
    if (!details.isEmpty()) {
        std::vector<Column> whole = columns;
        whole.push_back(Column{QStringLiteral("detail"), 0, details});
        if (line_width(whole) <= width)
            return table(rows_of(whole, units));
    }
    // A column with nothing to say (a dash in every row) goes before any other.
    for (Column& c : columns)
        if (c.drop > 0 && std::all_of(c.cells.begin(), c.cells.end(),
                                      [](const QString& cell) { return cell == "-"; }))
            c.drop = -1;
    for (;;) {
        if (line_width(columns) <= width)
            break;
        auto least = columns.end();
        for (auto it = columns.begin(); it != columns.end(); ++it)
            if (it->drop != 0 && (least == columns.end() || it->drop < least->drop))
                least = it;
        if (least == columns.end())
            break;
        columns.erase(least);
    }
    while (line_width(columns) > width) {
        Column* widest = &columns.front();
        for (Column& c : columns)
            if (width_of(c) > width_of(*widest))
                widest = &c;
        const int keep = std::max(8, width_of(*widest) - (line_width(columns) - width));
        if (keep >= width_of(*widest))
            break;
        for (QString& cell : widest->cells) cell = wizard::cut_to_columns(cell, keep);
    }
    const QStringList lines = table(rows_of(columns, units)).split('\n');
    QString out = lines.front() + '\n';
    for (int i = 0; i < units; ++i) {
        out += lines[i + 1] + '\n';
        if (i < details.size() && details[i] != QLatin1String("-"))
            for (const QString& line : wrapped_lines(details[i], width - 4))
                out += QStringLiteral("    ") + line + '\n';
    }
    return out;
}

// Text that a unit sent goes through here on its way to the terminal. The dash keeps an empty cell
// visible as a column.
QString cell(const QString& s) {
    return s.isEmpty() ? QStringLiteral("-") : wizard::terminal_safe(s);
}

// What a terminal would act on, beyond the C0 controls that every JSON writer escapes.
bool invisible_control(char32_t c) {
    // All of these lie below U+10000, so testing one UTF-16 unit at a time, as
    // terminal_safe_json() does, misses none of them, and the halves of a surrogate pair fall
    // outside each range.
    return c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x061C || c == 0x200E || c == 0x200F ||
           c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

const std::vector<OutcomeRow>& outcome_table() {
    static const std::vector<OutcomeRow> rows{
        {Outcome::updated, "updated", "the unit took the image"},
        {Outcome::refused, "refused",
         "the unit answered with a non-zero \"error_code\": it did not take the image"},
        {Outcome::failed, "failed", "the upload ended with an error, after its retries"},
        {Outcome::held_back, "held_back", "the main unit, not started because a satellite failed"},
        {Outcome::not_updatable, "not_updatable", "another model or hardware version"},
        {Outcome::not_back, "not_back", "updated, but not answering again within --wait-reboot"},
        {Outcome::interrupted, "interrupted",
         "its upload was cut by an interrupt; the unit keeps no part of the image"},
        {Outcome::not_started, "not_started",
         "its upload never began: the run was interrupted or stopped before"},
        {Outcome::planned, "planned", "--dry-run: it would be updated, in its \"order\""},
        {Outcome::not_accepted, "not_accepted",
         "its host key is not in the account's roster and nobody accepted it (no "
         "--accept-new-units, no terminal to ask): it got no password"},
    };
    return rows;
}

QString outcome_name(Outcome outcome) {
    for (const OutcomeRow& row : outcome_table())
        if (row.outcome == outcome)
            return QString::fromLatin1(row.name);
    // Reached only by a value without a row: it then reads as a failure, not as an empty name.
    return QStringLiteral("failed");
}

QString role_words(const QString& role) {
    if (role == qrxv2::qsn::ROLE_MAIN_UNIT)
        return QStringLiteral("main unit");
    if (role == qrxv2::qsn::ROLE_SATELLITE)
        return QStringLiteral("satellite");
    // Any other role is the unit's own text and has to be made fit for the terminal; the two known
    // ones were replaced by fixed words.
    return wizard::terminal_safe(role, 20);
}

QString counted(qint64 n, const char* one, const char* many) {
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

QString utc_text(const QDateTime& time) {
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QByteArray terminal_safe_json(const QByteArray& json) {
    const QString text = QString::fromUtf8(json);
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (invisible_control(c.unicode()))
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out.toUtf8();
}

bool reports_outcomes(const Report& report) {
    return report_kind_of(report.command) == ReportKind::run_outcomes;
}

QByteArray report_json(const Report& report) {
    const bool update = reports_outcomes(report);
    Fields top{{"format_version", REPORT_FORMAT_VERSION}};
    const QByteArray program = object_text(
        {{"name", QStringLiteral("sarn-k7-update")}, {"version", QStringLiteral(SARN_VERSION)}},
        "    ");
    const QByteArray error = report.error ? object_text({{"kind", kind_name(report.error->kind)},
                                                         {"message", report.error->message}},
                                                        "    ")
                                          : QByteArray("null");
    QJsonArray skipped;
    for (const qrxv2::SkippedDatagram& s : report.discovery.skipped)
        skipped.append(QJsonObject{{"sender", s.sender}, {"reason", s.reason}, {"count", s.count}});
    const QByteArray discovery = object_text(
        {{"queries_sent", report.discovery.queries_sent ? QJsonValue(*report.discovery.queries_sent)
                                                        : QJsonValue(QJsonValue::Null)},
         {"interfaces", QJsonArray::fromStringList(report.discovery.interfaces)},
         {"skipped_datagrams", skipped}},
        "    ");
    std::vector<QByteArray> units;
    for (const UnitReport& r : report.units)
        units.push_back(object_text(unit_fields(r, update), "        "));

    QByteArray out = "{\n    \"format_version\": " + QByteArray::number(REPORT_FORMAT_VERSION) +
                     ",\n    \"program\": " + program +
                     ",\n    \"command\": " + value_text(text_or_null(report.command)) +
                     ",\n    \"started\": " + value_text(utc_text(report.started)) +
                     ",\n    \"ended\": " + value_text(utc_text(report.ended)) +
                     ",\n    \"error\": " + error;
    if (update) {
        out += ",\n    \"dry_run\": " + value_text(report.dry_run);
        QByteArray image = "null";
        if (report.image) {
            Fields f{{"path", report.image->path}};
            if (report.image->size)
                f.emplace_back("size", double(*report.image->size));
            if (report.image->crc32)
                f.emplace_back("crc32", qrxv2::crc32_text(*report.image->crc32));
            if (!report.image->sha256.isEmpty())
                f.emplace_back("sha256", report.image->sha256);
            image = object_text(f, "    ");
        }
        out += ",\n    \"image\": " + image;
    }
    out += ",\n    \"discovery\": " + discovery + ",\n    \"units\": " + list_text(units, "    ") +
           "\n}\n";
    return terminal_safe_json(out);
}

namespace {

// A column of the table for people, as a row: its heading, where it stands in the order of the
// columns that go when the terminal is too narrow (as Column::drop), in a scan's table and in a
// run's (nothing: not in that table), and what its cell of a unit shows.
struct TableField {
    const char* heading;
    std::optional<int> in_scan = {};
    std::optional<int> in_run = {};
    QString (*text)(const UnitReport& r);
    bool of_keys = false;  // shown only when the units' host keys were checked (scan --email)
};

// "-" where an upload never started.
QString attempted(const UnitReport& r, const QString& text) {
    return r.attempts > 0 ? text : QStringLiteral("-");
}

const std::vector<TableField>& table_fields() {
    static const std::vector<TableField> fields{
        {.heading = "address",
         .in_scan = 0,
         .in_run = 0,
         .text = [](const UnitReport& r) { return cell(wizard::address_of(r.unit)); }},
        {.heading = "port",
         .in_scan = 0,
         .in_run = 0,
         .text = [](const UnitReport& r) { return QString::number(r.unit.qrx_port); }},
        {.heading = "role",
         .in_scan = 0,
         .in_run = 0,
         .text = [](const UnitReport& r) { return role_words(r.role); }},
        {.heading = "model",
         .in_scan = 3,
         .in_run = 6,
         .text = [](const UnitReport& r) { return cell(r.unit.device_model); }},
        {.heading = "hw",
         .in_scan = 2,
         .in_run = 5,
         .text = [](const UnitReport& r) { return cell(r.unit.hardware_version); }},
        {.heading = "updatable",
         .in_scan = 0,
         .text =
             [](const UnitReport& r) {
                 return r.updatable ? QStringLiteral("yes") : QStringLiteral("no");
             }},
        {.heading = "interface",
         .in_scan = 1,
         .text = [](const UnitReport& r) { return cell(r.interface); }},
        {.heading = "accepted",
         .in_scan = 0,
         .text =
             [](const UnitReport& r) {
                 if (!r.key || r.key->fingerprint.isEmpty())
                     return QStringLiteral("-");
                 return r.key->accepted ? QStringLiteral("yes") : QStringLiteral("no");
             },
         .of_keys = true},
        {.heading = "fingerprint",
         .in_scan = 4,
         .text =
             [](const UnitReport& r) {
                 if (!r.key)
                     return QStringLiteral("-");
                 return r.key->fingerprint.isEmpty()
                            ? cell(QStringLiteral("no key: ") + r.key->error)
                            : r.key->fingerprint;
             },
         .of_keys = true},
        {.heading = "outcome",
         .in_run = 0,
         .text = [](const UnitReport& r) { return outcome_name(r.outcome); }},
        {.heading = "attempts",
         .in_run = 3,
         .text = [](const UnitReport& r) { return attempted(r, QString::number(r.attempts)); }},
        {.heading = "bytes sent",
         .in_run = 1,
         .text = [](const UnitReport& r) { return attempted(r, QString::number(r.bytes_sent)); }},
        {.heading = "seconds",
         .in_run = 2,
         .text =
             [](const UnitReport& r) { return attempted(r, QString::number(r.seconds, 'f', 1)); }},
        {.heading = "back after",
         .in_run = 4,
         .text =
             [](const UnitReport& r) {
                 return r.back_after_seconds ? QString::number(*r.back_after_seconds, 'f', 1) + "s"
                                             : QStringLiteral("-");
             }},
    };
    return fields;
}

}  // namespace

QString report_table(const Report& report, int width) {
    if (report.units.empty())
        return {};
    if (width > 0)
        width = std::max(width, MIN_TABLE_COLUMNS);
    const bool run = reports_outcomes(report);
    const bool keys = std::any_of(report.units.begin(), report.units.end(),
                                  [](const UnitReport& r) { return r.key.has_value(); });
    std::vector<Column> columns;
    for (const TableField& field : table_fields()) {
        const std::optional<int> drop = run ? field.in_run : field.in_scan;
        if (!drop || (field.of_keys && !keys))
            continue;
        Column column{QString::fromLatin1(field.heading), *drop};
        for (const UnitReport& r : report.units) column.cells << field.text(r);
        columns.push_back(column);
    }
    // A run's table says why, for each unit: below its row when the line has no room for it.
    QStringList details;
    if (run)
        for (const UnitReport& r : report.units) details << cell(unit_reason(report, r));
    const int n = int(report.units.size());
    QString out = fitted_table(columns, details, n, width);
    if (run && report.image && report.image->size && report.image->crc32) {
        const QString path = wizard::terminal_safe(report.image->path, 400);
        const QString facts = QStringLiteral("%1 bytes, CRC-32 %2")
                                  .arg(*report.image->size)
                                  .arg(qrxv2::crc32_text(*report.image->crc32));
        const QString sha256 = report.image->sha256.isEmpty()
                                   ? QString()
                                   : QStringLiteral("SHA-256 ") + report.image->sha256;
        const QString line = QStringLiteral("image: %1, %2").arg(path, facts) +
                             (sha256.isEmpty() ? QString() : QStringLiteral(", ") + sha256);
        if (width <= 0 || wizard::display_columns(line) <= width) {
            out += line + '\n';
        } else {
            // The path on a line of its own, its end kept when it must be cut.
            const QString shown = wizard::cut_to_columns(path, width - 7, wizard::CutFrom::start);
            out += QStringLiteral("image: ") + shown + QStringLiteral("\n       ") + facts + '\n';
            if (!sha256.isEmpty())
                out += QStringLiteral("       ") + sha256 + '\n';
        }
    }
    return out;
}

}  // namespace cli
