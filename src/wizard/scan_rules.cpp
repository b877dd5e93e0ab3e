/*
 * Sorts stored discovery replies into the state's main unit and satellites, and counts which of
 * these units can be updated, reading and writing nothing but the GlobalVars passed in.
 */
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

int count_updatable(const GlobalVars& state) {
    int count = 0;
    if (const auto main_unit = state.fap_info(); main_unit && state.is_updatable(*main_unit))
        ++count;
    for (const qrxv2::UnitInfo& satellite : state.re_info())
        if (state.is_updatable(satellite))
            ++count;
    return count;
}

}  // namespace wizard
