#pragma once
// One update run: the image pushed to every updatable satellite, at most a fixed number at once,
// then to the main unit once every satellite has finished. The run owns the order, each unit's
// state, the retries, the interruption, its time limit and its end; its owner (the update page,
// the command-line updater) only shows what the run tells it.
#include "wizard/firmware_upload.h"
#include "wizard/retry_rule.h"
#include "wizard/update_plan.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace wizard {

// No real mesh comes near it; it bounds the threads and sessions of a run all the same.
inline constexpr int MAX_UPLOADS_AT_ONCE = 32;
// The wizard's run ends by this limit at the latest; its progress bar measures it.
inline constexpr std::chrono::seconds WIZARD_RUN_TIME_LIMIT{200};

// One unit of the run, as it stands.
struct UnitRun {
    qrxv2::UnitInfo unit;
    bool main_unit = false;
    UploadOutcome state = UploadOutcome::waiting;
    int attempts = 0;       // attempts begun so far
    qint64 bytes_sent = 0;  // of the current (or last) attempt
    qint64 total_bytes = 0;
    UploadResult last;  // the last attempt's result: the reply, or the error and its kind
    std::chrono::steady_clock::duration elapsed{};  // from the first attempt to the end
    // Set by interrupt_and_wait() only: the upload was cut but had not ended by the limit (its
    // state is `interrupted` all the same, as it will end).
    bool still_running = false;
    // The run reached its time limit while this upload ran: the run ended without it, and its
    // state stays `running` in what the run's end tells.
    bool past_the_limit = false;
};

// The run's counts as its owner sees them: the finished uploads whose end has been told, and
// whether the main unit still waits for its upload.
struct RunCounts {
    int finished = 0;
    bool main_unit_waiting = false;
};

// What the run tells its owner. Every call names the unit by its index in UpdateRun::units() and
// comes from that unit's upload thread; each unit ends exactly once.
class UpdateRunObserver {
public:
    virtual ~UpdateRunObserver() = default;
    virtual void attempt_started(int /*unit*/, int /*attempt*/, const UnitRun& /*now*/) {}
    virtual void bytes_sent(int /*unit*/, qint64 /*sent*/, qint64 /*total*/) {}
    virtual void attempt_failed(int /*unit*/, const UnitRun& /*now*/, bool /*will_retry*/) {}
    // The unit's final state: updated, refused, failed, interrupted, not_started or held_back.
    virtual void unit_ended(int /*unit*/, const UnitRun& /*now*/) {}
    // The counts changed: once at start(), after each unit_ended, and when the main unit's upload
    // is started; from the thread that changed them, one call at a time and in order.
    virtual void counts_changed(const RunCounts& /*now*/) {}
    // The run is over: every unit has ended (the main unit held back included), or the time limit
    // has passed (uploads still running go on, and still tell their end). Once, after every other
    // call that came before it; `units` as the run ended.
    virtual void run_ended(const std::vector<UnitRun>& /*units*/) {}
};

// Makes one attempt of one unit's upload. `stop` is requested when the run is interrupted: the
// attempt should end soon, with an error of kind `interrupted`.
using UploadAttempt =
    std::function<UploadResult(const UploadRequest& request, std::stop_token stop)>;

// The real attempt: upload_firmware, cut at its next acknowledged chunk when stopped.
UploadResult upload_attempt(const UploadRequest& request, std::stop_token stop);

struct UpdateRunOptions {
    // Further attempts after one that failed for a passing reason (none in the wizard).
    RetryRule retry;
    int max_at_once = MAX_UPLOADS_AT_ONCE;
    // The run ends at the latest this long after start(), on the tickers' clock (wizard/clock.h):
    // nothing starts afterwards and the run's end is told with what still runs. None: no limit.
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt;
    // Starts one upload thread (default: a thread the run joins when it is destroyed). The
    // function given must run its argument to the end.
    std::function<void(std::function<void()>)> start_thread;
    UploadAttempt attempt = upload_attempt;
};

// The main unit's upload starts as soon as every satellite has finished (updated or refused); it
// ends `held_back` whenever a satellite was not updated and the run was not interrupted first.
// An upload that finds the image changed (ErrorKind::image_changed) ends `failed` and is not
// retried; no further upload starts: every satellite still waiting ends `not_started`, and the
// main unit, when it waits, `held_back`. At the time limit the same holds for whatever waits.
class UpdateRun {
public:
    // `request` holds the account and the image; the run fills in each unit's address.
    UpdateRun(const UpdatePlan& plan, UploadRequest request, UpdateRunOptions options,
              std::shared_ptr<UpdateRunObserver> observer = nullptr);
    // Interrupts what still runs and waits for it (threads of its own only).
    ~UpdateRun();
    UpdateRun(const UpdateRun&) = delete;
    UpdateRun& operator=(const UpdateRun&) = delete;

    // Starts the satellites' uploads (the main unit's too, when no satellite is planned), and
    // the time limit's watch.
    void start();

    // The main unit waits for its upload, which has not started yet.
    bool main_unit_waiting() const;

    // Starts nothing new and cuts the running uploads; their units end `interrupted`, the units
    // that never began `not_started`.
    void interrupt();
    bool interrupted() const;
    // Interrupts, waits until ended() or the limit has passed, and returns the units as they end:
    // an upload that has not ended by then is `interrupted`, with `still_running` set.
    std::vector<UnitRun> interrupt_and_wait(std::chrono::milliseconds limit);

    // The run is over: every unit has ended or will never start, or the time limit has passed.
    bool ended() const;
    // Waits until ended() or the time has passed; true when it ended.
    bool wait_for(std::chrono::milliseconds limit) const;

    // The units, satellites first in plan order, the main unit last.
    std::vector<UnitRun> units() const;
    // Every unit was updated.
    bool all_updated() const;
    // Uploads that finished (updated or refused).
    int finished() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// When an upload found the image changed during the run: the units whose upload found it, and
// every unit the run did not update.
struct ImageChangedFinding {
    std::vector<qrxv2::UnitInfo> found;
    std::vector<qrxv2::UnitInfo> not_updated;
};
std::optional<ImageChangedFinding> image_changed_in(const std::vector<UnitRun>& units);

// The units' states as the reboot notice groups them.
std::vector<PlannedUnit> planned_units_of(const std::vector<UnitRun>& units);

}  // namespace wizard
