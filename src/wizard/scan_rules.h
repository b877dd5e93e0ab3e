#pragma once
// What a scan makes of the replies it has stored, and the count of updatable units.
#include "wizard/global_vars.h"

namespace wizard {

// Takes the main unit and the satellites out of every reply stored so far, this scan's and the
// earlier ones'. A main unit of the supported model, once known, is never replaced; a main unit
// of another model is replaced by one of the supported model. Satellites are appended unless an
// equal one is held; replies of any other role, and unreadable ones, are passed over.
void adopt_stored_replies(GlobalVars& state);

// The updatable units: the main unit (when known and updatable) and every updatable satellite.
int count_updatable(const GlobalVars& state);

}  // namespace wizard
