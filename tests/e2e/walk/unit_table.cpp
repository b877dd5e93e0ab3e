/*
 * Compares what the simulator left on disk for each unit with the image the walk chose, and
 * presents the outcome. collect_results() reads each unit's folder under the state directory once;
 * format_table() and results_json() then work from those results alone, one as text for people and
 * one as JSON for programs. Both keep the order of the units in the plan.
 */
#include "unit_table.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace walk {

namespace {

QString crc_text(uint32_t crc) {
    // Pads to eight digits, so 0x1A2B becomes "00001A2B" and keeps its leading zeros.
    return QStringLiteral("%1").arg(crc, 8, 16, QLatin1Char('0')).toUpper();
}

// Never fails: a file that cannot be opened gives "no status", and one with broken JSON, or
// without a text value for "outcome", gives "unreadable status".
QString read_outcome(const QString& status_path) {
    QFile file(status_path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("no status");
    const QJsonObject status = QJsonDocument::fromJson(file.readAll()).object();
    return status.value(QStringLiteral("outcome")).toString(QStringLiteral("unreadable status"));
}

QString yes_no(bool value) {
    return value ? QStringLiteral("yes") : QStringLiteral("no");
}

}  // namespace

std::vector<UnitResult> collect_results(const MeshPlan& plan, const QString& state_dir,
                                        const ImageFacts& chosen) {
    std::vector<UnitResult> results;
    const QDir state(state_dir);
    for (const PlannedUnit& unit : plan.units) {
        UnitResult result;
        result.unit = unit;
        result.expected_updated = plan.expected_updated(unit);
        // The unit's name doubles as the name of its folder.
        const QDir unit_dir(state.filePath(unit.name));
        result.outcome = read_outcome(unit_dir.filePath(QStringLiteral("status.json")));
        result.stored = read_image_facts(unit_dir.filePath(QStringLiteral("firmware.bin")));
        // The cheap comparisons come first, and a unit without a stored file stops at the first
        // one. Equal CRCs do not prove equal content, so the last step reads both files; the
        // chosen image must therefore still be on disk.
        result.identical = result.stored && result.stored->size == chosen.size &&
                           result.stored->crc32 == chosen.crc32 &&
                           same_bytes(result.stored->path, chosen.path);
        results.push_back(result);
    }
    return results;
}

QString format_table(const std::vector<UnitResult>& results, const ImageFacts& chosen) {
    // The eight texts go in through one arg() call, which replaces the markers together, so a "%1"
    // inside a unit's name stays as it is.
    const QString row = QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8\n");
    const auto cell = [](const QString& text, int width) { return text.leftJustified(width); };
    QString table =
        row.arg(cell(QStringLiteral("unit"), 8), cell(QStringLiteral("address"), 16),
                cell(QStringLiteral("model"), 5), cell(QStringLiteral("hw"), 4),
                cell(QStringLiteral("updated"), 7), cell(QStringLiteral("stored bytes"), 12),
                cell(QStringLiteral("crc-32"), 8), QStringLiteral("identical"));
    for (const UnitResult& r : results) {
        table +=
            row.arg(cell(r.unit.name, 8), cell(r.unit.address(), 16), cell(r.unit.device_model, 5),
                    cell(r.unit.hardware_version, 4), cell(yes_no(r.updated()), 7),
                    cell(r.stored ? QString::number(r.stored->size) : QStringLiteral("-"), 12),
                    cell(r.stored ? crc_text(r.stored->crc32) : QStringLiteral("-"), 8),
                    yes_no(r.identical));
    }
    table += QStringLiteral("chosen image: %1, %2 bytes, CRC-32 %3\n")
                 .arg(chosen.path)
                 .arg(chosen.size)
                 .arg(crc_text(chosen.crc32));
    return table;
}

QJsonObject results_json(const std::vector<UnitResult>& results, const ImageFacts& chosen) {
    QJsonArray units;
    for (const UnitResult& r : results) {
        QJsonObject unit{{QStringLiteral("name"), r.unit.name},
                         {QStringLiteral("role"), r.unit.role},
                         {QStringLiteral("address"), r.unit.address()},
                         {QStringLiteral("device_model"), r.unit.device_model},
                         {QStringLiteral("hardware_version"), r.unit.hardware_version},
                         {QStringLiteral("silent"), r.unit.silent},
                         {QStringLiteral("outcome"), r.outcome},
                         {QStringLiteral("updated"), r.updated()},
                         {QStringLiteral("expected_updated"), r.expected_updated},
                         {QStringLiteral("identical"), r.identical}};
        // Without a stored file both keys are left out, so a reader must test for them; a size of
        // 0 means an empty file.
        if (r.stored) {
            // JSON numbers are doubles here, exact for whole numbers up to 2^53, far above an
            // image's size.
            unit.insert(QStringLiteral("stored_size"), double(r.stored->size));
            unit.insert(QStringLiteral("stored_crc32"), crc_text(r.stored->crc32));
        }
        units.append(unit);
    }
    return {
        {QStringLiteral("image"), QJsonObject{{QStringLiteral("path"), chosen.path},
                                              {QStringLiteral("size"), double(chosen.size)},
                                              {QStringLiteral("crc32"), crc_text(chosen.crc32)}}},
        {QStringLiteral("units"), units}};
}

}  // namespace walk
