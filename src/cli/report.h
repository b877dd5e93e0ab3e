#pragma once
// The end of a run, for people (a table) and for scripts (one JSON document).
#include "qrx_tools/qrxv2/proto/qsn/unit_info.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace cli {

enum class Outcome { updated, refused, failed, held_back, not_updatable, not_back };

QString outcome_name(Outcome outcome);

struct UnitReport {
    qrxv2::UnitInfo unit;
    QString role;
    bool updatable = false;
    Outcome outcome = Outcome::not_updatable;
    int attempts = 0;  // 0: no upload was tried, and none of the upload's keys apply
    qint64 bytes_sent = 0;
    double seconds = 0;
    QString error;                     // why the last attempt failed
    std::optional<qint64> error_code;  // the unit's answer's "error_code"
    std::optional<QJsonValue> reply;   // the unit's answer
    std::optional<double> back_after_seconds;
};

struct ImageReport {
    QString path;
    qint64 size = 0;
    uint32_t crc32 = 0;
};

// {"units": [{"address", "port", "role", "model", "hardware_version", "updatable"}]}
QByteArray scan_json(const std::vector<UnitReport>& units);
QString scan_table(const std::vector<UnitReport>& units);

// {"image": {...}, "units": [...]}, the keys that do not apply left out.
QByteArray update_json(const ImageReport& image, const std::vector<UnitReport>& units);
QString update_table(const ImageReport& image, const std::vector<UnitReport>& units);

}  // namespace cli
