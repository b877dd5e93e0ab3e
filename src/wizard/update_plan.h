#pragma once
// The order of an update run: every updatable satellite at once, then the main unit once every
// other counted unit has finished; and what the end of the run reports.
#include "wizard/global_vars.h"

#include "qrx_tools/qrxv2/proto/error/error_kind.h"

#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

namespace wizard {

struct UpdatePlan {
    std::vector<qrxv2::UnitInfo> satellites;   // the updatable satellites, in the order found
    std::optional<qrxv2::UnitInfo> main_unit;  // when the main unit is known and updatable

    // The updatable units: the main unit (when in the plan) and every updatable satellite.
    int count() const { return int(satellites.size()) + (main_unit ? 1 : 0); }
};

UpdatePlan plan_update(const GlobalVars& state);

// One upload of the run, in the run's order: the satellites in plan order, the main unit last.
struct RunSlot {
    qrxv2::UnitInfo unit;
    bool main_unit = false;
};
std::vector<RunSlot> run_order(const UpdatePlan& plan);

// Where one planned upload stands, or how it ended.
enum class UploadOutcome {
    not_started,  // never began: the run was interrupted or stopped before its turn
    held_back,    // the main unit, never begun because a satellite was not updated
    waiting,      // planned, waiting for its turn
    running,      // began, and had not ended when the run did
    updated,      // the unit answered and took the image
    refused,      // the unit answered, with a non-zero "error_code": it did not take the image
    failed,       // the upload ended with an error
    interrupted,  // the run was stopped while the upload ran
    not_back,     // updated, but not answering again within the wait for its reboot
    // A unit new to the account's roster that nobody accepted: it left the run before it began,
    // had no session and no password, and held nobody back.
    not_accepted,
};

// An upload that ended with the unit's answer counts as finished, whatever the answer said: a
// refusal is the unit's word, not a failure of the run. Only finished uploads let the main unit go
// (a unit not back from its reboot had finished its upload).
bool counts_as_finished(UploadOutcome outcome);

struct PlannedUnit {
    qrxv2::UnitInfo unit;
    UploadOutcome outcome = UploadOutcome::not_started;
    // Why a failed upload failed.
    std::optional<qrxv2::ErrorKind> failure = std::nullopt;
    // What a unit that refused the image answered.
    std::optional<qint64> error_code = std::nullopt;
};

// The address a notice or a report shows for a unit ("unknown" when discovery gave none).
QString address_of(const qrxv2::UnitInfo& unit);

bool any_updated(const std::vector<PlannedUnit>& units);
// Every unit was updated (true for none).
bool all_updated(const std::vector<PlannedUnit>& units);

// The units that the run did not update, by why, each group under its word ("Refused the
// image:", "Failed:", "Not accepted:", "Unfinished:", "Not back:", "Held back on purpose:",
// "Not started:"), in that order and in plan order within a group; groups without a unit are left
// out. Each unit is named by its address and port, and why, where there is more to say than the
// group's word: the error code a refusal answered, the kind of a failure ("(new host key)", "(the
// file changed)", or the kind's name as the updater's report gives it: "(timeout)", "(connection)",
// ...).
struct NotUpdatedGroup {
    QString word;
    QStringList addresses;
};
std::vector<NotUpdatedGroup> units_not_updated(const std::vector<PlannedUnit>& units);

// The groups as at most `max_lines` lines of text, none wider than `width` as `text_width`
// measures it: one group per line while there are lines enough, the rest together on the last
// one; a group too long for its line shows its first addresses and ", and N more", or at the
// least its count of units.
QStringList notice_lines(const std::vector<NotUpdatedGroup>& groups, int max_lines, int width,
                         const std::function<int(const QString&)>& text_width);

}  // namespace wizard
