// The update run's rules against a scripted uploader: which unit starts when, the main unit's
// turn, retries, the cap on uploads at once, interruption, and the events each unit gives.
#include "wizard/update_run.h"

#include "wizard/clock.h"
#include "wizard/trust.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/error/errors.h"

#include <gtest/gtest.h>

#include <QHash>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qrxv2::ErrorKind;
using qrxv2::UnitInfo;
using wizard::UploadOutcome;

// Waits until `holds` is true, looking every millisecond; false when `limit` passed first.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& holds) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Satellites use n from 10 up and the main unit uses 2, so the two never share an address. With
// 100 satellites the last one is 10.0.0.109.
UnitInfo unit_at(int n) {
    UnitInfo u;
    u.ip = QStringLiteral("10.0.0.%1").arg(n);
    u.device_model = QStringLiteral("K7");
    u.hardware_version = QStringLiteral("1.0");
    u.qrx_port = 22;
    return u;
}

// What one attempt does: answer (with an "error_code"), or fail with an error of a kind.
struct Step {
    enum { answer, fail, hold, deaf } what = answer;
    qint64 error_code = 0;
    ErrorKind kind = ErrorKind::timeout;
};

wizard::UploadResult failed_with(ErrorKind kind) {
    wizard::UploadResult r;
    switch (kind) {
        case ErrorKind::login_refused:
            r.failure = std::make_exception_ptr(qrxv2::compat::LoginRefusedError("refused"));
            break;
        case ErrorKind::host_key:
            r.failure = std::make_exception_ptr(qrxv2::compat::HostKeyError("new key"));
            break;
        case ErrorKind::interrupted:
            r.failure = std::make_exception_ptr(qrxv2::compat::InterruptedError("stopped"));
            break;
        case ErrorKind::image_changed:
            r.failure = std::make_exception_ptr(
                qrxv2::InputChangedError(QStringLiteral("fw.bin"), QStringLiteral("rewritten")));
            break;
        default:
            r.failure = std::make_exception_ptr(qrxv2::compat::TimeoutError("timed out"));
            break;
    }
    r.failure_kind = qrxv2::error_kind_of(r.failure);
    r.error = qrxv2::error_message_of(r.failure);
    return r;
}

// A scripted mesh: each address has its steps, one per attempt (the last repeats). "hold" waits
// until released or stopped, "deaf" until released only. It records the order of starts and the
// most uploads at once.
class ScriptedMesh {
public:
    // Filled by a test before its run starts, since this write takes no lock. An address without
    // an entry gets an empty script and answers with error_code 0.
    std::map<QString, std::vector<Step>> steps;

    wizard::UploadAttempt attempt() {
        return [this](const wizard::UploadRequest& request, std::stop_token stop) {
            Step step;
            {
                std::lock_guard lock(mutex_);
                started_.push_back(request.ip);
                at_once_ = std::max(at_once_, ++running_);
                const auto& script = steps[request.ip];
                const int n = attempts_[request.ip]++;
                step = script.empty() ? Step{} : script[std::min<size_t>(n, script.size() - 1)];
            }
            if (request.progress) {
                request.progress(4096, 8192);
                request.progress(8192, 8192);
            }
            if (step.what == Step::hold) {
                std::unique_lock lock(mutex_);
                released_.wait(lock, stop, [&] { return released_flag_; });
            } else if (step.what == Step::deaf) {
                std::unique_lock lock(mutex_);
                released_.wait(lock, [&] { return released_flag_; });
            }
            wizard::UploadResult r;
            if (stop.stop_requested()) {
                r = failed_with(ErrorKind::interrupted);
            } else if (step.what == Step::fail) {
                r = failed_with(step.kind);
            } else {
                r.finished = true;
                r.error_code = step.error_code;
                r.reply_text = QStringLiteral("{\"error_code\": %1}").arg(step.error_code);
            }
            std::lock_guard lock(mutex_);
            --running_;
            return r;
        };
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_flag_ = true;
        released_.notify_all();
    }
    QStringList started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int most_at_once() {
        std::lock_guard lock(mutex_);
        return at_once_;
    }

private:
    std::mutex mutex_;
    // The plain condition_variable has no wait that takes a stop token.
    std::condition_variable_any released_;
    bool released_flag_ = false;
    QStringList started_;
    QHash<QString, int> attempts_;
    int running_ = 0;
    int at_once_ = 0;
};

// Every event, in order, as "<ip> <event>".
class EventLog : public wizard::UpdateRunObserver {
public:
    void attempt_started(int, int attempt, const wizard::UnitRun& now) override {
        add(now, QStringLiteral("start %1").arg(attempt));
    }
    void bytes_sent(int unit, qint64 sent, qint64 total) override {
        std::lock_guard lock(mutex_);
        bytes_[unit] = {sent, total};
    }
    void attempt_failed(int, const wizard::UnitRun& now, bool retry) override {
        add(now, retry ? QStringLiteral("retry") : QStringLiteral("give up"));
    }
    void unit_ended(int, const wizard::UnitRun& now) override {
        add(now, QStringLiteral("end %1").arg(int(now.state)));
    }
    void counts_changed(const wizard::RunCounts& now) override {
        std::lock_guard lock(mutex_);
        counts_ << QStringLiteral("%1%2").arg(now.finished).arg(now.main_unit_waiting ? "w" : "");
    }
    void run_ended(const std::vector<wizard::UnitRun>& units) override {
        std::lock_guard lock(mutex_);
        counts_ << QStringLiteral("end");
        ++ends_;
        end_units_ = units;
        ended_.notify_all();
    }
    bool wait_for_end(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return ended_.wait_for(lock, limit, [this] { return ends_ > 0; });
    }
    int ends() {
        std::lock_guard lock(mutex_);
        return ends_;
    }
    std::vector<wizard::UnitRun> end_units() {
        std::lock_guard lock(mutex_);
        return end_units_;
    }
    QStringList counts() {
        std::lock_guard lock(mutex_);
        return counts_;
    }
    QStringList of(int n) {
        std::lock_guard lock(mutex_);
        QStringList mine;
        for (const QString& e : events_)
            if (e.startsWith(QStringLiteral("10.0.0.%1 ").arg(n)))
                mine << e.section(' ', 1);
        return mine;
    }
    QStringList all() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::pair<qint64, qint64> bytes(int unit) {
        std::lock_guard lock(mutex_);
        return bytes_[unit];
    }

private:
    void add(const wizard::UnitRun& now, const QString& what) {
        std::lock_guard lock(mutex_);
        events_ << now.unit.ip.value_or(QString()) + ' ' + what;
    }
    std::mutex mutex_;
    std::condition_variable ended_;
    int ends_ = 0;
    std::vector<wizard::UnitRun> end_units_;
    QStringList events_;
    QStringList counts_;
    std::map<int, std::pair<qint64, qint64>> bytes_;
};

QString end_event(UploadOutcome outcome) {
    return QStringLiteral("end %1").arg(int(outcome));
}

// Satellite i gets address 10 + i and index i in the run, and the main unit comes after them all.
// The tests rely on this when they read units().back() or look up bytes by index.
wizard::UpdatePlan plan_of(int satellites, bool main_unit = true) {
    wizard::UpdatePlan plan;
    for (int i = 0; i < satellites; ++i) plan.satellites.push_back(unit_at(10 + i));
    if (main_unit)
        plan.main_unit = unit_at(2);
    return plan;
}

wizard::UpdateRunOptions options_for(ScriptedMesh& mesh) {
    wizard::UpdateRunOptions options;
    options.attempt = mesh.attempt();
    options.retry.pause = 1ms;
    return options;
}

// ---------------------------------------------------------------------------------------------

struct OrderRow {
    const char* name;
    std::vector<Step> satellite_steps;  // one satellite each
    UploadOutcome main_unit;
    // Satellites (by index) new to the account's roster that the owner refused.
    std::vector<int> not_accepted = {};
};

TEST(UpdateRunRules, MainUnitGoesLastAndOnlyAfterEverySatelliteFinished) {
    const Step updated{}, refused{Step::answer, 7}, fails{Step::fail};
    const OrderRow rows[] = {
        {"no satellites", {}, UploadOutcome::updated},
        {"all updated", {updated, updated, updated}, UploadOutcome::updated},
        {"a refusal counts as finished", {updated, refused}, UploadOutcome::updated},
        {"a failure holds it back", {updated, fails, updated}, UploadOutcome::held_back},
        // A stranger's device must not keep the owner's units from their update: it leaves the
        // run unstarted (had it a session, it would fail).
        {"a satellite nobody accepted holds nobody back",
         {updated, fails, updated},
         UploadOutcome::updated,
         {1}},
    };
    for (const OrderRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedMesh mesh;
        for (size_t i = 0; i < row.satellite_steps.size(); ++i)
            mesh.steps[unit_at(10 + int(i)).ip.value()] = {row.satellite_steps[i]};
        const wizard::UpdatePlan plan = plan_of(int(row.satellite_steps.size()));
        wizard::RosterCheckResult check{QStringLiteral("SHA256:mesh"), std::nullopt, {}, {}};
        for (const int i : row.not_accepted)
            check.new_units.append(
                {plan.satellites[size_t(i)], false, "ssh-ed25519 AAAA", "SHA256:x"});
        const wizard::TrustStep trust =
            wizard::apply_trust_answer(QStringLiteral("owner"), plan, check, false);
        auto log = std::make_shared<EventLog>();
        wizard::UpdateRun run(trust.plan, {}, options_for(mesh), log);
        run.start();
        ASSERT_TRUE(run.wait_for(5s));
        const auto units = run.units();
        EXPECT_EQ(units.back().state, row.main_unit);
        EXPECT_TRUE(units.back().main_unit);
        const QStringList started = mesh.started();
        if (row.main_unit == UploadOutcome::updated) {
            EXPECT_EQ(started.last(), QStringLiteral("10.0.0.2"));  // last of all
        } else {
            EXPECT_FALSE(started.contains(QStringLiteral("10.0.0.2")));
            EXPECT_EQ(log->of(2), QStringList{end_event(UploadOutcome::held_back)});
        }
        int finished = 0;
        for (const auto& u : units) finished += wizard::counts_as_finished(u.state) ? 1 : 0;
        EXPECT_EQ(run.finished(), finished);
        // Each unit refused ends not_accepted, without a session: the run is not all updated.
        const std::vector<wizard::PlannedUnit> outcome =
            wizard::with_not_accepted(wizard::planned_units_of(units), trust.refused);
        EXPECT_EQ(outcome.size(), row.satellite_steps.size() + 1);
        for (const int i : row.not_accepted) {
            const UnitInfo stranger = unit_at(10 + i);
            EXPECT_FALSE(started.contains(stranger.ip.value()));
            const auto it = std::find_if(outcome.begin(), outcome.end(),
                                         [&](const auto& p) { return p.unit == stranger; });
            ASSERT_NE(it, outcome.end());
            EXPECT_EQ(it->outcome, UploadOutcome::not_accepted);
            EXPECT_FALSE(wizard::all_updated(outcome));
        }
    }
}

TEST(UpdateRunRules, RetriesPassingFailuresOnly) {
    struct Row {
        const char* name;
        std::vector<Step> steps;
        int retries;
        UploadOutcome end;
        int attempts;
        QStringList events;
    };
    const Step timeout{Step::fail, 0, ErrorKind::timeout};
    const Step refused_login{Step::fail, 0, ErrorKind::login_refused};
    const Step new_key{Step::fail, 0, ErrorKind::host_key};
    const QString updated = end_event(UploadOutcome::updated);
    const QString failed = end_event(UploadOutcome::failed);
    const Row rows[] = {
        {"wizard: no retry",
         {timeout, Step{}},
         0,
         UploadOutcome::failed,
         1,
         {"start 1", "give up", failed}},
        {"a time-out is retried",
         {timeout, Step{}},
         2,
         UploadOutcome::updated,
         2,
         {"start 1", "retry", "start 2", updated}},
        {"retries run out",
         {timeout},
         2,
         UploadOutcome::failed,
         3,
         {"start 1", "retry", "start 2", "retry", "start 3", "give up", failed}},
        {"a refused password is not",
         {refused_login},
         2,
         UploadOutcome::failed,
         1,
         {"start 1", "give up", failed}},
        {"nor a changed host key",
         {new_key},
         2,
         UploadOutcome::failed,
         1,
         {"start 1", "give up", failed}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedMesh mesh;
        mesh.steps[QStringLiteral("10.0.0.10")] = row.steps;
        auto options = options_for(mesh);
        options.retry.retries = row.retries;
        auto log = std::make_shared<EventLog>();
        wizard::UpdateRun run(plan_of(1, false), {}, options, log);
        run.start();
        ASSERT_TRUE(run.wait_for(5s));
        const auto unit = run.units().front();
        EXPECT_EQ(unit.state, row.end);
        EXPECT_EQ(unit.attempts, row.attempts);
        EXPECT_EQ(log->of(10), row.events);
        if (row.end == UploadOutcome::failed) {
            EXPECT_EQ(wizard::planned_units_of(run.units()).front().failure,
                      row.steps.front().kind);
        }
    }
}

// An upload that found the image changed is not retried, and nothing starts after it: the
// satellites still waiting for a place end not started and the main unit held back.
TEST(UpdateRunRules, AChangedImageStartsNothingMore) {
    {
        ScriptedMesh mesh;
        mesh.steps[unit_at(10).ip.value()] = {Step{Step::fail, 0, ErrorKind::image_changed}};
        wizard::UpdateRunOptions options = options_for(mesh);
        options.retry.retries = 2;
        options.max_at_once = 1;
        wizard::UpdateRun run(plan_of(3), {}, options);
        run.start();
        ASSERT_TRUE(run.wait_for(5s));
        EXPECT_FALSE(run.main_unit_waiting());
        EXPECT_EQ(mesh.started(), QStringList{QStringLiteral("10.0.0.10")});
        const auto units = run.units();
        EXPECT_EQ(units[0].state, UploadOutcome::failed);
        EXPECT_EQ(units[0].attempts, 1);
        EXPECT_EQ(units[0].last.failure_kind, ErrorKind::image_changed);
        for (size_t i = 1; i + 1 < units.size(); ++i)
            EXPECT_EQ(units[i].state, UploadOutcome::not_started) << i;
        EXPECT_EQ(units.back().state, UploadOutcome::held_back);
        EXPECT_FALSE(run.all_updated());
        const auto finding = wizard::image_changed_in(units);
        ASSERT_TRUE(finding.has_value());
        EXPECT_EQ(finding->found, std::vector<qrxv2::UnitInfo>{unit_at(10)});
        EXPECT_EQ(finding->not_updated.size(), units.size());
    }
}

TEST(UpdateRunRules, NeverRunsMoreThanItsCapAtOnce) {
    ScriptedMesh mesh;
    auto log = std::make_shared<EventLog>();
    wizard::UpdateRun run(plan_of(100), {}, options_for(mesh), log);
    run.start();
    ASSERT_TRUE(run.wait_for(10s));
    // An upper bound is all that can be asked here, since these uploads answer at once and may
    // hardly overlap. The stalled uploads of the next test reach the cap exactly.
    EXPECT_LE(mesh.most_at_once(), wizard::MAX_UPLOADS_AT_ONCE);
    const auto units = run.units();
    for (const auto& u : units) EXPECT_EQ(u.state, UploadOutcome::updated);
    // 100 satellites and the main unit, one attempt each.
    EXPECT_EQ(mesh.started().size(), 101);
    EXPECT_EQ(mesh.started().last(), QStringLiteral("10.0.0.2"));
    // Each unit ends exactly once; its bytes reached the image's size.
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(log->of(10 + i).count(end_event(UploadOutcome::updated)), 1);
        EXPECT_EQ(log->bytes(i), std::make_pair(qint64(8192), qint64(8192)));
    }
}

TEST(UpdateRunRules, TheCapHoldsWhileUploadsStall) {
    ScriptedMesh mesh;
    for (int i = 0; i < 40; ++i) mesh.steps[unit_at(10 + i).ip.value()] = {Step{Step::hold}};
    auto options = options_for(mesh);
    options.max_at_once = 3;
    wizard::UpdateRun run(plan_of(40), {}, options);
    run.start();
    // The run cannot end while its satellites hold. The 100 ms also give a fourth upload time to
    // show itself if the cap leaks.
    EXPECT_FALSE(run.wait_for(100ms));
    EXPECT_EQ(mesh.started().size(), 3);
    // Frees the three that hold and lets the other 37 pass without stalling.
    mesh.release();
    ASSERT_TRUE(run.wait_for(10s));
    EXPECT_EQ(mesh.most_at_once(), 3);
    EXPECT_EQ(run.finished(), 41);
}

TEST(UpdateRunRules, InterruptionEndsEveryUnitOnce) {
    // Two places, three satellites that stall, and the main unit: two run, one waits its turn,
    // and the main unit waits for all of them.
    ScriptedMesh mesh;
    for (int i = 0; i < 3; ++i) mesh.steps[unit_at(10 + i).ip.value()] = {Step{Step::hold}};
    auto options = options_for(mesh);
    options.max_at_once = 2;
    auto log = std::make_shared<EventLog>();
    wizard::UpdateRun run(plan_of(3), {}, options, log);
    run.start();
    EXPECT_FALSE(run.wait_for(50ms));
    run.interrupt();
    ASSERT_TRUE(run.wait_for(5s));
    EXPECT_TRUE(run.interrupted());
    const auto units = run.units();
    EXPECT_EQ(units[0].state, UploadOutcome::interrupted);
    EXPECT_EQ(units[1].state, UploadOutcome::interrupted);
    EXPECT_EQ(units[2].state, UploadOutcome::not_started);
    EXPECT_EQ(units[3].state, UploadOutcome::not_started);
    EXPECT_EQ(mesh.started().size(), 2);
    for (int n : {10, 11, 12, 2}) {
        const QStringList events = log->of(n);
        EXPECT_EQ(std::count_if(events.begin(), events.end(),
                                [](const QString& e) { return e.startsWith("end "); }),
                  1)
            << n;
    }
    // Nothing starts after the interruption, the main unit included.
    EXPECT_FALSE(run.main_unit_waiting());
    EXPECT_EQ(mesh.started().size(), 2);
}

// An upload that does not heed the interrupt is still running at the limit: it is given back
// interrupted and marked still running; the one that heeded it and the unstarted ones are not.
TEST(UpdateRunRules, InterruptAndWaitGivesEveryUnitItsEndByTheLimit) {
    ScriptedMesh mesh;
    mesh.steps[unit_at(10).ip.value()] = {Step{Step::deaf}};
    mesh.steps[unit_at(11).ip.value()] = {Step{Step::hold}};
    auto options = options_for(mesh);
    options.max_at_once = 2;
    wizard::UpdateRun run(plan_of(3), {}, options);
    run.start();
    ASSERT_TRUE(within(10s, [&mesh] { return mesh.started().size() >= 2; }));
    const auto started = std::chrono::steady_clock::now();
    const auto units = run.interrupt_and_wait(200ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    ASSERT_EQ(units.size(), 4u);
    EXPECT_EQ(units[0].state, UploadOutcome::interrupted);
    EXPECT_TRUE(units[0].still_running);
    EXPECT_EQ(units[1].state, UploadOutcome::interrupted);
    EXPECT_FALSE(units[1].still_running);
    EXPECT_EQ(units[2].state, UploadOutcome::not_started);
    EXPECT_EQ(units[3].state, UploadOutcome::not_started);  // interrupted, not held back
    EXPECT_FALSE(run.all_updated());
    EXPECT_EQ(run.units()[0].state, UploadOutcome::running);  // the run's own record holds
    mesh.release();
    ASSERT_TRUE(run.wait_for(5s));
    EXPECT_EQ(run.units()[0].state, UploadOutcome::interrupted);
}

// The one retry rule of uploads and logins: a passing failure while retries are left.
TEST(RetryRule, OnlyPassingFailuresWhileRetriesAreLeft) {
    const wizard::RetryRule rule{2, 1ms};
    EXPECT_TRUE(rule.tries_again(1, ErrorKind::timeout));
    EXPECT_TRUE(rule.tries_again(2, ErrorKind::connection));
    EXPECT_FALSE(rule.tries_again(3, ErrorKind::timeout));
    EXPECT_FALSE(rule.tries_again(1, ErrorKind::login_refused));
    EXPECT_FALSE(rule.tries_again(1, ErrorKind::host_key));
    EXPECT_FALSE(wizard::RetryRule{}.tries_again(1, ErrorKind::timeout));
    EXPECT_EQ(wizard::RetryRule{}.pause, wizard::DEFAULT_RETRY_PAUSE);
    EXPECT_TRUE(rule.wait_pause());
    // An hour's pause ends as soon as the stop is seen.
    int asked = 0;
    const wizard::RetryRule hour{1, 1h};
    EXPECT_FALSE(hour.wait_pause([&asked] { return ++asked == 3; }));
    EXPECT_EQ(asked, 3);
}

TEST(UpdateRunRules, InterruptionCutsARetryPause) {
    ScriptedMesh mesh;
    mesh.steps[QStringLiteral("10.0.0.10")] = {Step{Step::fail}};
    auto options = options_for(mesh);
    options.retry.retries = 5;
    options.retry.pause = 1h;
    wizard::UpdateRun run(plan_of(1, false), {}, options);
    run.start();
    ASSERT_TRUE(within(10s, [&run] { return !run.units().front().last.error.isEmpty(); }));
    run.interrupt();
    ASSERT_TRUE(run.wait_for(5s));
    EXPECT_EQ(run.units().front().state, UploadOutcome::interrupted);
    EXPECT_EQ(run.units().front().attempts, 1);
}

// The counts the owner shows, in the order they changed: the start, each satellite's end, the
// main unit's start (it no longer waits) and its end; then, once, the run's end.
TEST(UpdateRunRules, CountsAndTheEndInOrder) {
    ScriptedMesh mesh;
    auto options = options_for(mesh);
    options.max_at_once = 1;  // the satellites end one after the other
    auto log = std::make_shared<EventLog>();
    wizard::UpdateRun run(plan_of(2), {}, options, log);
    EXPECT_FALSE(run.ended());
    run.start();
    ASSERT_TRUE(run.wait_for(5s));
    ASSERT_TRUE(log->wait_for_end(5s));
    EXPECT_EQ(run.units().back().state, UploadOutcome::updated);
    EXPECT_EQ(run.finished(), 3);
    EXPECT_TRUE(run.all_updated());
    EXPECT_FALSE(wizard::image_changed_in(run.units()).has_value());
    EXPECT_EQ(log->counts(), (QStringList{"0w", "1w", "2", "3", "end"}));
    EXPECT_EQ(log->ends(), 1);
}

// The run's end as the window and the updater see it, for every row of the fault table: when
// the run is over, how each unit ended, and whether the end came before the time limit (held on
// a clock of the test's that never lets it pass) or by it.
class HeldClock : public wizard::Clock {
public:
    HeldClock() { wizard::set_ticker_clock(this); }
    ~HeldClock() override { wizard::set_ticker_clock(nullptr); }
    void sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        asked_ = std::max(asked_, duration);
        woken_.wait(lock, stop, [this] { return passed_; });
    }
    void pass() {
        std::lock_guard lock(mutex_);
        passed_ = true;
        woken_.notify_all();
    }
    std::chrono::milliseconds asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any woken_;
    bool passed_ = false;
    std::chrono::milliseconds asked_{0};
};

TEST(UpdateRunRules, TheRunEndsWhenEveryUnitHasEndedOrByItsLimit) {
    const Step updated{}, refused{Step::answer, 7}, fails{Step::fail}, stalls{Step::hold};
    struct Row {
        const char* name;
        std::vector<Step> satellites;
        std::optional<Step> main_unit;
        bool by_the_limit;
        std::vector<UploadOutcome> ends;  // satellites, then the main unit
    };
    const Row rows[] = {
        {"every upload succeeds",
         {updated, updated},
         updated,
         false,
         {UploadOutcome::updated, UploadOutcome::updated, UploadOutcome::updated}},
        {"main unit not updatable",
         {updated, updated},
         std::nullopt,
         false,
         {UploadOutcome::updated, UploadOutcome::updated}},
        {"a satellite fails: the main unit is held back at once",
         {updated, fails},
         updated,
         false,
         {UploadOutcome::updated, UploadOutcome::failed, UploadOutcome::held_back}},
        {"a satellite refuses: the main unit goes",
         {refused},
         updated,
         false,
         {UploadOutcome::refused, UploadOutcome::updated}},
        {"the main unit fails",
         {updated},
         fails,
         false,
         {UploadOutcome::updated, UploadOutcome::failed}},
        {"a satellite stalls: the limit ends the run",
         {updated, stalls},
         updated,
         true,
         {UploadOutcome::updated, UploadOutcome::running, UploadOutcome::held_back}},
        {"the main unit stalls", {}, stalls, true, {UploadOutcome::running}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HeldClock clock;
        ScriptedMesh mesh;
        for (size_t i = 0; i < row.satellites.size(); ++i)
            mesh.steps[unit_at(10 + int(i)).ip.value()] = {row.satellites[i]};
        if (row.main_unit)
            mesh.steps[unit_at(2).ip.value()] = {*row.main_unit};
        auto options = options_for(mesh);
        options.time_limit = wizard::WIZARD_RUN_TIME_LIMIT;
        auto log = std::make_shared<EventLog>();
        wizard::UpdatePlan plan = plan_of(int(row.satellites.size()), row.main_unit.has_value());
        wizard::UpdateRun run(plan, {}, options, log);
        run.start();
        // Without the limit passing, the run ends by itself, or not at all.
        EXPECT_EQ(run.wait_for(row.by_the_limit ? 100ms : 5s), !row.by_the_limit);
        if (row.by_the_limit) {
            EXPECT_EQ(log->ends(), 0);
            EXPECT_EQ(clock.asked(), std::chrono::milliseconds(wizard::WIZARD_RUN_TIME_LIMIT));
            clock.pass();
            ASSERT_TRUE(run.wait_for(5s));
        }
        ASSERT_TRUE(log->wait_for_end(5s));
        EXPECT_EQ(log->ends(), 1);
        const auto planned = wizard::planned_units_of(log->end_units());
        ASSERT_EQ(planned.size(), row.ends.size());
        for (size_t i = 0; i < planned.size(); ++i) EXPECT_EQ(planned[i].outcome, row.ends[i]) << i;
        // What still ran at the limit goes on; it ends later, and the run's end is not told again.
        mesh.release();
        run.interrupt();
        EXPECT_TRUE(run.wait_for(5s));
        EXPECT_EQ(log->ends(), 1);
        // A unit the run ended without stays unfinished in what the run gives.
        const auto after = wizard::planned_units_of(run.units());
        for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].outcome, row.ends[i]) << i;
    }
}

}  // namespace
