#pragma once
// One scan: the collect-mode discovery, what it makes of the replies it has stored, and the plan
// of the update with its count of updatable units.
#include "wizard/discovery_runs.h"
#include "wizard/global_vars.h"
#include "wizard/update_plan.h"

#include <exception>

namespace wizard {

// Takes the main unit and the satellites out of every reply stored so far, this scan's and the
// earlier ones'. A main unit of the supported model, once known, is never replaced; a main unit
// of another model is replaced by one of the supported model. Satellites are appended unless an
// equal one is held; replies of any other role, and unreadable ones, are passed over.
void adopt_stored_replies(GlobalVars& state);

// The plan of what the state holds; its count is kept as the state's device_model_num.
UpdatePlan plan_and_count(GlobalVars& state);

struct ScanStep {
    UnitCollection collection;  // this run's replies and what the run did
    // The collect run could not be made (no query went out): the replies stored before are
    // adopted all the same, but nothing is planned.
    std::exception_ptr failure;
    UpdatePlan plan;
    int count = 0;  // plan.count()
};

// Collect mode aimed by `settings`, then every stored reply adopted, then the plan and its count.
// A scan that could not ask the network plans nothing and counts 0, whatever earlier scans
// found: this mesh's satellites are unknown, and the main unit alone would leave it on two
// versions.
ScanStep scan_units(GlobalVars& state, const DiscoverySettings& settings = {});

}  // namespace wizard
