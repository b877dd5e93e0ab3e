#include "wizard/update_plan.h"

namespace wizard {

UpdatePlan plan_update(const GlobalVars& state) {
    UpdatePlan plan;
    for (const qrxv2::UnitInfo& satellite : state.re_info())
        if (state.is_updatable(satellite))
            plan.satellites.push_back(satellite);
    if (const auto main_unit = state.fap_info(); main_unit && state.is_updatable(*main_unit))
        plan.main_unit = *main_unit;
    return plan;
}

bool main_unit_due(int finished, int counted, bool main_unit_waiting) {
    return finished == counted - 1 && main_unit_waiting;
}

bool run_complete(int finished, int counted) {
    return finished == counted;
}

QString address_of(const qrxv2::UnitInfo& unit) {
    return unit.ip.value_or(QStringLiteral("unknown"));
}

QStringList units_not_updated(const std::vector<PlannedUnit>& units) {
    QStringList addresses;
    for (const PlannedUnit& planned : units)
        if (planned.outcome != UploadOutcome::updated && planned.outcome != UploadOutcome::refused)
            addresses << address_of(planned.unit);
    return addresses;
}

}  // namespace wizard
