#pragma once
// The order of an update run: every updatable satellite at once, then the main unit once every
// other counted unit has finished; and what the end of the run reports.
#include "wizard/global_vars.h"

#include <QStringList>
#include <optional>
#include <vector>

namespace wizard {

struct UpdatePlan {
    std::vector<qrxv2::UnitInfo> satellites;    // the updatable satellites, in the order found
    std::optional<qrxv2::UnitInfo> main_unit;   // when the main unit is known and updatable
};

UpdatePlan plan_update(const GlobalVars& state);

// The main unit's upload starts when every other counted unit has finished and it still waits.
bool main_unit_due(int finished, int counted, bool main_unit_waiting);
// The run ends early when every counted unit has finished.
bool run_complete(int finished, int counted);

// How one planned upload ended, as far as the run knows when it ends.
enum class UploadOutcome {
    not_started,  // never began (the main unit, held back by a satellite that did not finish)
    running,      // began, and had not ended when the run did
    updated,      // the unit answered and took the image
    refused,      // the unit answered, with a non-zero "error_code": it did not take the image
    failed,       // the upload ended with an error
};

struct PlannedUnit {
    qrxv2::UnitInfo unit;
    UploadOutcome outcome = UploadOutcome::not_started;
};

// The address a notice or a report shows for a unit ("unknown" when discovery gave none).
QString address_of(const qrxv2::UnitInfo& unit);

// The units that did not finish their upload (every outcome but updated and refused), in plan
// order: satellites first, then the main unit.
QStringList units_not_updated(const std::vector<PlannedUnit>& units);

}  // namespace wizard
