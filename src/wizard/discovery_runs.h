#pragma once
// The two discovery runs of the wizard, aimed at the state's discovery address: finding the main
// unit, and collecting every unit. They print nothing; a failure (a time-out included) throws.
#include "wizard/global_vars.h"

#include <optional>

namespace wizard {

inline constexpr double DISCOVERY_TIMEOUT_SECONDS = 2;

// Find-master mode: reads replies until the supported main unit answers and stores it in
// `fap_info` (the discovery itself stores its owner, and a main unit of another model met on the
// way). Throws when none answers before the network stays silent for the time-out.
void find_main_unit(GlobalVars& state, std::optional<int> port = std::nullopt,
                    double timeout_seconds = DISCOVERY_TIMEOUT_SECONDS);

// Collect mode: stores every distinct reply in `scan_result_arr` until the network stays silent
// for the time-out, which ends the run by throwing the time-out (its normal end).
void collect_units(GlobalVars& state, std::optional<int> port = std::nullopt,
                   double timeout_seconds = DISCOVERY_TIMEOUT_SECONDS);

}  // namespace wizard
