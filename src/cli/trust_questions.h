#pragma once
// The updater's answers to the core's question "these units are new: accept?", asked on the
// terminal itself (never on standard input, which may carry the password).
#include "wizard/trust.h"

namespace cli {

// Lists the units (address, model, hardware version, host key fingerprint) on standard error
// and asks; true only for "y" or "yes" (in any case).
bool accept_on_terminal(const wizard::TrustRequest& request);

// The same question for a main unit that shows a key the account has never had.
bool accept_new_main_unit_on_terminal(const wizard::TrustRequest& request);

}  // namespace cli
