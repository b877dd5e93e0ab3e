#pragma once
// What a person reads last: each unit's reason in words, and the run summed up in one sentence
// after the table (as apt ends with "N upgraded, M not upgraded"): how many units were updated,
// for every other outcome what happened and what to do, and the exit status in words.
#include "report.h"

#include <QString>

namespace cli {

// Why a unit ended as it did, safe for the terminal: for a refusal the unit's own message (and
// its error code), for a failed upload the error, for the main unit held back the satellites that
// held it; empty for an updated or not updatable unit.
QString unit_reason(const Report& report, const UnitReport& unit);

// The run in one sentence, ending with the exit status in words; empty when the command has none
// (help, forget, the generators).
QString closing_sentence(const Report& report, int exit_code);

}  // namespace cli
