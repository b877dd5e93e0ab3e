#include "wizard/update_run.h"

#include "wizard/clock.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/compat/process_hardening.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace wizard {

UploadResult upload_attempt(const UploadRequest& request, std::stop_token stop) {
    UploadRequest cut = request;
    // The upload is cut at its next acknowledged chunk: the error unwinds through the session,
    // which closes on the way, so the unit sees its transfer end unfinished and keeps nothing.
    cut.progress = [progress = request.progress, stop](qint64 sent, qint64 total) {
        // Checked before the caller's own progress function, so that after a stop the caller hears
        // of no further bytes.
        if (stop.stop_requested())
            throw qrxv2::compat::InterruptedError("the upload was interrupted");
        if (progress)
            progress(sent, total);
    };
    // A stop that came before the upload gives the same kind of error as a cut one, but as a
    // returned result and without a session being opened.
    if (stop.stop_requested()) {
        UploadResult result;
        result.failure = std::make_exception_ptr(
            qrxv2::compat::InterruptedError("the upload was interrupted before it began"));
        result.failure_kind = qrxv2::ErrorKind::interrupted;
        result.error = qrxv2::error_message_of(result.failure);
        return result;
    }
    return upload_firmware(cut);
}

struct UpdateRun::Shared {
    UploadRequest request;
    UpdateRunOptions options;
    std::shared_ptr<UpdateRunObserver> observer;
    int main_index = -1;
    int counted = 0;
    std::stop_source stop;
    // Requested once the run is over: the time limit's watch has nothing left to wait for.
    std::stop_source over_stop;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<UnitRun> units;
    std::deque<int> queue;  // units waiting for a free place
    int running = 0;        // upload threads that have not ended
    int telling = 0;        // units ended whose observer has not yet been told
    int finished = 0;
    int finished_told = 0;  // finished uploads whose end the observer has been told
    bool stopping = false;
    // An upload found the image changed: nothing more starts, whatever waits never does.
    bool image_changed = false;
    // The time limit has passed: nothing more starts, and the run is over.
    bool limit_reached = false;
    bool end_told = false;

    std::mutex threads_mutex;
    std::vector<std::jthread> own_threads;
    // Held while the counts are told, so that they reach the observer in the order they changed.
    std::mutex counts_mutex;

    bool satellites_ended() const {
        for (int i = 0; i < int(units.size()); ++i)
            if (i != main_index && (units[i].state == UploadOutcome::waiting ||
                                    units[i].state == UploadOutcome::running))
                return false;
        return true;
    }

    bool main_waiting() const {
        return main_index >= 0 && units[size_t(main_index)].state == UploadOutcome::waiting &&
               !stopping && !image_changed && !limit_reached &&
               std::find(queue.begin(), queue.end(), main_index) == queue.end();
    }

    // Under the lock: the units that may start now, marked running.
    std::vector<int> take_ready() {
        std::vector<int> ready;
        while (!stopping && !image_changed && !limit_reached && running < options.max_at_once &&
               !queue.empty()) {
            const int index = queue.front();
            queue.pop_front();
            units[size_t(index)].state = UploadOutcome::running;
            ++running;
            ready.push_back(index);
        }
        return ready;
    }

    // Under the lock, once a satellite has ended: the main unit goes when every satellite has
    // finished, and stays behind for good when one was not updated.
    std::vector<int> settle_main_unit() {
        std::vector<int> held_back;
        if (!main_waiting() || !satellites_ended())
            return held_back;
        if (finished == counted - 1) {
            queue.push_back(main_index);
        } else {
            units[size_t(main_index)].state = UploadOutcome::held_back;
            held_back.push_back(main_index);
        }
        return held_back;
    }

    void launch(const std::vector<int>& ready, const std::shared_ptr<Shared>& self) {
        for (const int index : ready) {
            auto work = [self, index] { self->run_unit(index, self); };
            if (options.start_thread) {
                options.start_thread(work);
            } else {
                std::lock_guard lock(threads_mutex);
                own_threads.emplace_back(work);
            }
        }
    }

    // Under the lock, once an upload found the image changed or the time limit passed: the units
    // that wait (in the queue, and the main unit) never start; they are returned, marked
    // not_started (the main unit held_back: a satellite was not updated).
    std::vector<int> stop_starting() {
        queue.clear();
        std::vector<int> never;
        for (int i = 0; i < int(units.size()); ++i) {
            if (units[size_t(i)].state == UploadOutcome::waiting) {
                units[size_t(i)].state =
                    i == main_index ? UploadOutcome::held_back : UploadOutcome::not_started;
                never.push_back(i);
            }
        }
        return never;
    }

    // Under the lock: `indices` have ended and are to be told (the run is not over before).
    void will_tell(const std::vector<int>& indices) { telling += int(indices.size()); }

    // Tells the counts as they stand, `told` more finished uploads told first.
    void tell_counts(int told = 0) {
        std::lock_guard order(counts_mutex);
        RunCounts now;
        {
            std::lock_guard lock(mutex);
            finished_told += told;
            now.finished = finished_told;
            now.main_unit_waiting = main_waiting();
        }
        if (observer)
            observer->counts_changed(now);
    }

    void tell_ended(const std::vector<int>& indices) {
        for (const int index : indices) {
            UnitRun now;
            {
                std::lock_guard lock(mutex);
                now = units[size_t(index)];
            }
            if (observer)
                observer->unit_ended(index, now);
            tell_counts(counts_as_finished(now.state) ? 1 : 0);
            {
                std::lock_guard lock(mutex);
                --telling;
            }
            changed.notify_all();
        }
        tell_end_if_over();
    }

    // Under the lock: the run is over, and every end before it has been told.
    bool over() const { return telling == 0 && (limit_reached || all_ended()); }

    // Tells the run's end, once, when it is over.
    void tell_end_if_over() {
        std::vector<UnitRun> now;
        {
            std::lock_guard lock(mutex);
            if (end_told || !over())
                return;
            end_told = true;
            now = units;
        }
        over_stop.request_stop();
        if (observer)
            observer->run_ended(now);
        changed.notify_all();
    }

    // On the limit's watch: the run ends now, with whatever still runs.
    void end_by_limit() {
        std::vector<int> never;
        {
            std::lock_guard lock(mutex);
            if (end_told || limit_reached)
                return;
            limit_reached = true;
            for (UnitRun& unit : units)
                if (unit.state == UploadOutcome::running)
                    unit.past_the_limit = true;
            never = stop_starting();
            will_tell(never);
        }
        tell_ended(never);
    }

    // Starts the watch of the time limit, when the run has one.
    void watch_limit(const std::shared_ptr<Shared>& self) {
        if (!options.time_limit)
            return;
        auto work = [self, limit = *options.time_limit, over = over_stop.get_token()] {
            ticker_clock().sleep_for(limit, over);
            if (!over.stop_requested())
                self->end_by_limit();
        };
        if (options.start_thread) {
            options.start_thread(work);
        } else {
            std::lock_guard lock(threads_mutex);
            own_threads.emplace_back(work);
        }
    }

    UploadResult attempt_once(const UploadRequest& request) {
        try {
            // Whatever the attempt throws becomes a result, so run_unit() has one path for errors
            // and an exception does not leave the upload thread, which would end the whole
            // program.
            return options.attempt(request, stop.get_token());
        } catch (...) {
            UploadResult result;
            result.failure = std::current_exception();
            result.failure_kind = qrxv2::error_kind_of(result.failure);
            result.error = qrxv2::error_message_of(result.failure);
            return result;
        }
    }

    // Under the lock: nothing runs, waits or will start.
    bool all_ended() const {
        if (running > 0 || telling > 0 || !queue.empty())
            return false;
        // When the owner starts the main unit itself, a waiting main unit keeps this false until
        // it is started or the run is interrupted.
        return std::none_of(units.begin(), units.end(), [](const UnitRun& unit) {
            return unit.state == UploadOutcome::waiting || unit.state == UploadOutcome::running;
        });
    }

    // Once nothing runs, waits or will start, no session needs the password again: it is wiped,
    // and with it every copy that shares its buffer (the owner's, the login's).
    void wipe_password_if_ended() {
        std::lock_guard lock(mutex);
        if (all_ended() && !request.password.isEmpty())
            qrxv2::compat::wipe_string(request.password);
    }

    // On the unit's upload thread: its attempts, until one ends it; how the unit ends.
    UploadOutcome attempt_until_end(int index, const UploadRequest& request);

    // On the unit's upload thread; `keep` holds the record for as long as the thread runs.
    void run_unit(int index, const std::shared_ptr<Shared>& keep);
};

UploadOutcome UpdateRun::Shared::attempt_until_end(int index, const UploadRequest& request) {
    UploadOutcome end = UploadOutcome::failed;
    for (int attempt = 1;; ++attempt) {
        UnitRun now;
        {
            std::lock_guard lock(mutex);
            UnitRun& unit = units[size_t(index)];
            if (stopping) {
                end = UploadOutcome::interrupted;
                break;
            }
            unit.attempts = attempt;
            unit.bytes_sent = 0;
            now = unit;
        }
        if (observer)
            observer->attempt_started(index, attempt, now);

        const UploadResult result = attempt_once(request);
        bool retry = false;
        {
            std::lock_guard lock(mutex);
            UnitRun& unit = units[size_t(index)];
            unit.last = result;
            if (result.finished) {
                end = result.refused() ? UploadOutcome::refused : UploadOutcome::updated;
                break;
            }
            if (stopping || result.failure_kind == qrxv2::ErrorKind::interrupted) {
                end = UploadOutcome::interrupted;
                break;
            }
            retry = options.retry.tries_again(attempt, result.failure_kind);
            now = unit;
        }
        if (observer)
            observer->attempt_failed(index, now, retry);
        if (!retry) {
            end = UploadOutcome::failed;
            break;
        }
        // The rule's pause, cut at once by the run's own stop signal.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, options.retry.pause, [this] { return stopping; });
    }
    return end;
}

void UpdateRun::Shared::run_unit(int index, const std::shared_ptr<Shared>& keep) {
    const auto started = std::chrono::steady_clock::now();
    UploadRequest request = this->request;
    {
        std::lock_guard lock(mutex);
        request.ip = units[size_t(index)].unit.ip.value_or(QString());
        request.qrx_port = units[size_t(index)].unit.qrx_port;
        request.roster_check.main_unit = units[size_t(index)].main_unit;
    }
    request.progress = [this, index](qint64 sent, qint64 total) {
        {
            std::lock_guard lock(mutex);
            units[size_t(index)].bytes_sent = sent;
            units[size_t(index)].total_bytes = total;
        }
        if (observer)
            observer->bytes_sent(index, sent, total);
    };

    const UploadOutcome end = attempt_until_end(index, request);

    std::vector<int> ready;
    std::vector<int> ended{index};
    {
        std::lock_guard lock(mutex);
        UnitRun& unit = units[size_t(index)];
        unit.state = end;
        unit.elapsed = std::chrono::steady_clock::now() - started;
        if (counts_as_finished(end))
            ++finished;
        --running;
        if (end == UploadOutcome::failed &&
            unit.last.failure_kind == qrxv2::ErrorKind::image_changed) {
            image_changed = true;
            for (const int never : stop_starting()) ended.push_back(never);
        }
        if (index != main_index)
            for (const int held_back : settle_main_unit()) ended.push_back(held_back);
        will_tell(ended);
        ready = take_ready();
    }
    tell_ended(ended);
    launch(ready, keep);
    request = UploadRequest{};  // this thread's copy, before the last one wipes the buffer
    wipe_password_if_ended();
}

UpdateRun::UpdateRun(const UpdatePlan& plan, UploadRequest request, UpdateRunOptions options,
                     std::shared_ptr<UpdateRunObserver> observer)
    : shared_(std::make_shared<Shared>()) {
    shared_->request = std::move(request);
    shared_->options = std::move(options);
    shared_->options.max_at_once = std::max(1, shared_->options.max_at_once);
    shared_->observer = std::move(observer);
    for (const RunSlot& slot : run_order(plan)) {
        UnitRun run;
        run.unit = slot.unit;
        run.main_unit = slot.main_unit;
        if (slot.main_unit)
            shared_->main_index = int(shared_->units.size());
        shared_->units.push_back(run);
    }
    shared_->counted = int(shared_->units.size());
}

UpdateRun::~UpdateRun() {
    // With threads of its own the run ends with its owner. Threads started elsewhere belong to
    // whoever started them: the run's record lives on for them, and they run to their end.
    if (!shared_->options.start_thread) {
        interrupt();
        shared_->over_stop.request_stop();
        for (;;) {
            std::vector<std::jthread> threads;
            {
                std::lock_guard lock(shared_->threads_mutex);
                threads.swap(shared_->own_threads);
            }
            if (threads.empty())
                break;
        }
        shared_->wipe_password_if_ended();
    }
}

void UpdateRun::start() {
    std::vector<int> ready;
    std::vector<int> ended;
    {
        std::lock_guard lock(shared_->mutex);
        for (int i = 0; i < int(shared_->units.size()); ++i)
            if (i != shared_->main_index)
                shared_->queue.push_back(i);
        ended = shared_->settle_main_unit();
        shared_->will_tell(ended);
        ready = shared_->take_ready();
    }
    shared_->tell_counts();
    shared_->watch_limit(shared_);
    shared_->tell_ended(ended);
    shared_->launch(ready, shared_);
}

bool UpdateRun::main_unit_waiting() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->main_waiting();
}

void UpdateRun::interrupt() {
    std::vector<int> never_started;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopping)
            return;
        shared_->stopping = true;
        shared_->queue.clear();
        for (int i = 0; i < int(shared_->units.size()); ++i) {
            // Units already marked running are left alone: their threads see the stop and set
            // their own end in run_unit().
            if (shared_->units[size_t(i)].state == UploadOutcome::waiting) {
                shared_->units[size_t(i)].state = UploadOutcome::not_started;
                never_started.push_back(i);
            }
        }
        shared_->will_tell(never_started);
        shared_->stop.request_stop();
    }
    shared_->changed.notify_all();
    // The units that never began have no thread, so the observer hears of them on the thread that
    // called interrupt().
    shared_->tell_ended(never_started);
}

bool UpdateRun::interrupted() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->stopping;
}

bool UpdateRun::ended() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->over();
}

bool UpdateRun::wait_for(std::chrono::milliseconds limit) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, limit, [this] { return shared_->over(); });
}

std::vector<UnitRun> UpdateRun::interrupt_and_wait(std::chrono::milliseconds limit) {
    interrupt();
    wait_for(limit);
    std::vector<UnitRun> now = units();
    for (UnitRun& unit : now) {
        if (unit.state == UploadOutcome::running) {
            unit.state = UploadOutcome::interrupted;
            unit.still_running = true;
        }
    }
    return now;
}

bool UpdateRun::all_updated() const {
    return wizard::all_updated(planned_units_of(units()));
}

std::vector<UnitRun> UpdateRun::units() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->units;
}

int UpdateRun::finished() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->finished;
}

std::optional<ImageChangedFinding> image_changed_in(const std::vector<UnitRun>& units) {
    ImageChangedFinding finding;
    for (const UnitRun& unit : units) {
        if (unit.state == UploadOutcome::failed &&
            unit.last.failure_kind == qrxv2::ErrorKind::image_changed)
            finding.found.push_back(unit.unit);
        if (unit.state != UploadOutcome::updated)
            finding.not_updated.push_back(unit.unit);
    }
    if (finding.found.empty())
        return std::nullopt;
    return finding;
}

std::vector<PlannedUnit> planned_units_of(const std::vector<UnitRun>& units) {
    std::vector<PlannedUnit> planned;
    for (const UnitRun& unit : units) {
        // A unit the run ended without is unfinished, however it has ended since.
        PlannedUnit p{unit.unit, unit.past_the_limit ? UploadOutcome::running : unit.state};
        if (p.outcome == UploadOutcome::failed)
            p.failure = unit.last.failure_kind;
        if (p.outcome == UploadOutcome::refused)
            p.error_code = unit.last.error_code;
        planned.push_back(p);
    }
    return planned;
}

}  // namespace wizard
