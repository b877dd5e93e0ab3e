#include "wizard/scan_rules.h"

#include "wizard/unit_reading.h"

#include "qrx_tools/qrxv2/proto/qsn/packet.h"

namespace wizard {

void adopt_stored_replies(GlobalVars& state) {
    for (const QByteArray& raw : state.scan_result_arr()) {
        const std::optional<DiscoveredUnit> unit = read_reply(raw);
        if (!unit)
            continue;
        if (unit->role == qrxv2::qsn::ROLE_MAIN_UNIT) {
            const auto known = state.fap_info();
            // No known unit counts as another model, so the first supported main unit is taken.
            // Once it is held this turns false, and later main units are ignored.
            const bool known_is_other_model = !known || known->device_model != state.device_model();
            if (known_is_other_model && unit->info.device_model == state.device_model())
                state.set_fap_info(unit->info);
        } else if (unit->role == qrxv2::qsn::ROLE_SATELLITE) {
            state.append_re_info(unit->info);
        }
    }
}

UpdatePlan plan_and_count(GlobalVars& state) {
    UpdatePlan plan = plan_update(state);
    state.set_device_model_num(plan.count());
    return plan;
}

ScanStep scan_units(GlobalVars& state, const DiscoverySettings& settings) {
    ScanStep step;
    try {
        step.collection = collect_replies(state, settings);
    } catch (...) {
        step.failure = std::current_exception();
    }
    adopt_stored_replies(state);
    if (step.failure) {
        state.set_device_model_num(0);
        return step;
    }
    step.plan = plan_and_count(state);
    step.count = step.plan.count();
    return step;
}

}  // namespace wizard
