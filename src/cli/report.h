#pragma once
// The end of a run, for people (a table) and for scripts (one JSON document, format_version 1,
// docs/report.schema.json, installed under share/doc/sarn-k7-update), on every path: a failure or
// an interrupt gives a report too.
#include "exit_codes.h"

#include "qrx_tools/qrxv2/proto/qsn/discovery_report.h"
#include "qrx_tools/qrxv2/proto/qsn/unit_info.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace cli {

inline constexpr int REPORT_FORMAT_VERSION = 1;

enum class Outcome {
    updated,
    refused,
    failed,
    held_back,
    not_updatable,
    not_back,
    interrupted,
    not_started,
    planned,
    not_accepted,
};

struct OutcomeRow {
    Outcome outcome;
    const char* name;
    const char* meaning;
};
const std::vector<OutcomeRow>& outcome_table();
QString outcome_name(Outcome outcome);

// What a scan with the owner's account saw of a unit's host key (a key exchange alone).
struct KeyReport {
    QString fingerprint;    // "SHA256:..."; empty: the key exchange failed
    bool accepted = false;  // the key is in the account's roster
    QString error;          // why the key exchange failed
    QString error_kind;
};

struct UnitReport {
    qrxv2::UnitInfo unit;
    QString role;  // the unit's own word: "master" or "slave"
    bool updatable = false;
    Outcome outcome = Outcome::not_updatable;
    int order = 0;     // its place in the run's start order (from 1); 0: not planned
    int attempts = 0;  // 0: no upload was tried, and none of the upload's keys apply
    qint64 bytes_sent = 0;
    double seconds = 0;
    QString error;                     // why the last attempt failed
    QString error_kind;                // its kind (qrxv2::error_kind_name); empty with no error
    std::optional<qint64> error_code;  // the unit's answer's "error_code"
    std::optional<QJsonValue> reply;   // the unit's answer
    std::optional<double> back_after_seconds;
    QString interface;             // the network interface it answered on; empty: not known
    std::optional<KeyReport> key;  // scan --email only
};

struct ImageReport {
    QString path;
    std::optional<qint64> size;  // absent when the image could not be read
    std::optional<uint32_t> crc32;
    QString sha256;  // lower-case hexadecimal; empty when the image could not be read
};

// What the run's discovery runs did, together: null queries while none ran.
struct DiscoverySummary {
    std::optional<int> queries_sent;
    QStringList interfaces;
    QList<qrxv2::SkippedDatagram> skipped;  // one per sender and reason, with their count
};

struct Report {
    QString command;  // empty: none could be told from the command line
    QDateTime started;
    QDateTime ended;
    std::optional<RunError> error;
    bool dry_run = false;
    std::optional<ImageReport> image;  // update only
    DiscoverySummary discovery;
    std::vector<UnitReport> units;
};

// A run's report, with its image and each unit's outcome (rather than what a scan found).
bool reports_outcomes(const Report& report);

QByteArray report_json(const Report& report);

// JSON text with every character a terminal would act on that JSON writers leave as it is (DEL,
// the C1 controls, the direction controls, the line and paragraph separators) written as a \u
// escape: the same JSON value, safe to print on a terminal.
QByteArray terminal_safe_json(const QByteArray& json);
// The table for people; empty when there is nothing to show (the messages said why). With a
// `width` (a terminal's columns, taken as at least MIN_TABLE_COLUMNS) no line is longer: a unit's
// detail moves to lines below its row, and the columns least worth it go. Without one, the table
// is as wide as its cells.
inline constexpr int MIN_TABLE_COLUMNS = 80;
QString report_table(const Report& report, int width = 0);

// `text` in lines of at most `columns` columns, broken between words (a longer word is cut).
QStringList wrapped_lines(const QString& text, int columns);

// "master" -> "main unit", "slave" -> "satellite", anything else as the unit said it.
QString role_words(const QString& role);

// "1 unit", "3 units": a count with its noun in the right number.
QString counted(qint64 n, const char* one, const char* many);

// UTC, ISO 8601 with milliseconds: "2024-05-01T10:00:00.000Z".
QString utc_text(const QDateTime& time);

}  // namespace cli
