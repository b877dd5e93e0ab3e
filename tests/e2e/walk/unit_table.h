#pragma once
// What each unit of the mesh received in a walk, read from the simulator's state folder (each
// unit's status.json and the firmware.bin it stored), set against the chosen image.
#include "firmware_image.h"
#include "mesh_plan.h"

#include <QJsonObject>
#include <QString>
#include <optional>
#include <vector>

namespace walk {

struct UnitResult {
    PlannedUnit unit;
    bool expected_updated = false;
    QString outcome;                   // the unit's last upload: "idle", "installed", ...
    std::optional<ImageFacts> stored;  // the image the unit keeps, if any
    bool identical = false;            // stored image == chosen image, byte for byte
    bool updated() const { return outcome == QLatin1String("installed") && identical; }
    bool as_expected() const { return updated() == expected_updated; }
};

std::vector<UnitResult> collect_results(const MeshPlan& plan, const QString& state_dir,
                                        const ImageFacts& chosen);

// The per-unit table for a person: address, model, hardware version, updated or not, and the
// stored image's size and CRC-32 against the chosen one's.
QString format_table(const std::vector<UnitResult>& results, const ImageFacts& chosen);

// The same, for programs.
QJsonObject results_json(const std::vector<UnitResult>& results, const ImageFacts& chosen);

}  // namespace walk
