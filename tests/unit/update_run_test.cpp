// The update run's rules against a scripted uploader: which unit starts when, the main unit's
// turn, retries, the cap on uploads at once, interruption, and the events each unit gives.
#include "wizard/update_run.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/error/errors.h"

#include <gtest/gtest.h>

#include <QHash>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qrxv2::ErrorKind;
using qrxv2::UnitInfo;
using wizard::UploadOutcome;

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
    QStringList events_;
    QStringList counts_;
    std::map<int, std::pair<qint64, qint64>> bytes_;
};

QString end_event(UploadOutcome outcome) {
    return QStringLiteral("end %1").arg(int(outcome));
}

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
    options.retry_pause = 1ms;
    return options;
}

// ---------------------------------------------------------------------------------------------

struct OrderRow {
    const char* name;
    std::vector<Step> satellite_steps;  // one satellite each
    UploadOutcome main_unit;
};

TEST(UpdateRunRules, MainUnitGoesLastAndOnlyAfterEverySatelliteFinished) {
    const Step updated{}, refused{Step::answer, 7}, fails{Step::fail};
    const OrderRow rows[] = {
        {"no satellites", {}, UploadOutcome::updated},
        {"all updated", {updated, updated, updated}, UploadOutcome::updated},
        {"a refusal counts as finished", {updated, refused}, UploadOutcome::updated},
        {"a failure holds it back", {updated, fails, updated}, UploadOutcome::held_back},
    };
    for (const OrderRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedMesh mesh;
        for (size_t i = 0; i < row.satellite_steps.size(); ++i)
            mesh.steps[unit_at(10 + int(i)).ip.value()] = {row.satellite_steps[i]};
        auto log = std::make_shared<EventLog>();
        wizard::UpdateRun run(plan_of(int(row.satellite_steps.size())), {}, options_for(mesh), log);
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
        options.retries = row.retries;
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
// satellites still waiting for a place end not started and the main unit held back, in either
// mode of starting the main unit.
TEST(UpdateRunRules, AChangedImageStartsNothingMore) {
    for (const bool main_when_due : {true, false}) {
        SCOPED_TRACE(main_when_due ? "the run starts the main unit" : "its owner does");
        ScriptedMesh mesh;
        mesh.steps[unit_at(10).ip.value()] = {Step{Step::fail, 0, ErrorKind::image_changed}};
        wizard::UpdateRunOptions options = options_for(mesh);
        options.retries = 2;
        options.max_at_once = 1;
        options.start_main_unit_when_due = main_when_due;
        wizard::UpdateRun run(plan_of(3), {}, options);
        run.start();
        ASSERT_TRUE(run.wait_for(5s));
        EXPECT_FALSE(run.start_main_unit());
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
    EXPECT_LE(mesh.most_at_once(), wizard::MAX_UPLOADS_AT_ONCE);
    const auto units = run.units();
    for (const auto& u : units) EXPECT_EQ(u.state, UploadOutcome::updated);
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
    EXPECT_FALSE(run.wait_for(100ms));
    EXPECT_EQ(mesh.started().size(), 3);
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
    EXPECT_FALSE(run.start_main_unit());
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
    while (mesh.started().size() < 2) std::this_thread::sleep_for(1ms);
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

TEST(UpdateRunRules, InterruptionCutsARetryPause) {
    ScriptedMesh mesh;
    mesh.steps[QStringLiteral("10.0.0.10")] = {Step{Step::fail}};
    auto options = options_for(mesh);
    options.retries = 5;
    options.retry_pause = 1h;
    wizard::UpdateRun run(plan_of(1, false), {}, options);
    run.start();
    while (run.units().front().last.error.isEmpty()) std::this_thread::sleep_for(1ms);
    run.interrupt();
    ASSERT_TRUE(run.wait_for(5s));
    EXPECT_EQ(run.units().front().state, UploadOutcome::interrupted);
    EXPECT_EQ(run.units().front().attempts, 1);
}

// The wizard's way: the main unit waits until its owner starts it, when the run says it is due.
TEST(UpdateRunRules, MainUnitOnRequest) {
    ScriptedMesh mesh;
    auto options = options_for(mesh);
    options.start_main_unit_when_due = false;
    options.max_at_once = 1;  // the satellites end one after the other
    auto log = std::make_shared<EventLog>();
    wizard::UpdateRun run(plan_of(2), {}, options, log);
    EXPECT_FALSE(run.main_unit_due());
    run.start();
    // Due, and the second satellite's end told.
    for (int i = 0; i < 5000 && (!run.main_unit_due() || log->counts().size() < 3); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(run.main_unit_due());
    EXPECT_FALSE(run.ended());
    EXPECT_EQ(run.units().back().state, UploadOutcome::waiting);
    EXPECT_TRUE(run.start_main_unit());
    EXPECT_FALSE(run.start_main_unit());  // once
    ASSERT_TRUE(run.wait_for(5s));
    EXPECT_EQ(run.units().back().state, UploadOutcome::updated);
    EXPECT_EQ(run.finished(), 3);
    EXPECT_TRUE(run.all_updated());
    EXPECT_FALSE(wizard::image_changed_in(run.units())
                     .has_value());  // The counts the owner shows, in the order they changed: the
                                     // start, each satellite's end, the
    // main unit's start (it no longer waits) and its end.
    EXPECT_EQ(log->counts(), (QStringList{"0w", "1w", "2w", "2", "3"}));
}

}  // namespace

// Once every unit has ended no session needs the password again: the run wipes it, and with it
// every copy sharing its buffer (the owner's, as the window's state holds it). Each attempt, a
// retry included, still had it whole.
TEST(UpdateRunRules, ThePasswordIsWipedOnceEveryUnitHasEnded) {
    for (const bool own_threads : {true, false}) {
        SCOPED_TRACE(own_threads ? "the run's own threads" : "threads started elsewhere");
        const QString held = QString::fromUtf8("typed-secret-\xc3\xa9");
        QStringList seen;
        std::mutex seen_mutex;
        ScriptedMesh mesh;
        mesh.steps[unit_at(10).ip.value()] = {Step{Step::fail}, Step{}};
        wizard::UpdateRunOptions options = options_for(mesh);
        options.retries = 1;
        const wizard::UploadAttempt scripted = options.attempt;
        options.attempt = [&](const wizard::UploadRequest& request, std::stop_token stop) {
            {
                std::lock_guard lock(seen_mutex);
                // A copy of its own: the request's shares the buffer that the run wipes.
                seen << QString(request.password.constData(), request.password.size());
            }
            return scripted(request, stop);
        };
        std::vector<std::thread> threads;
        std::mutex threads_mutex;
        if (!own_threads) {
            options.start_thread = [&](std::function<void()> work) {
                std::lock_guard lock(threads_mutex);
                threads.emplace_back(std::move(work));
            };
        }
        wizard::UploadRequest request;
        request.password = held;
        {
            wizard::UpdateRun run(plan_of(2), request, options);
            request = {};
            run.start();
            ASSERT_TRUE(run.wait_for(10s));
            if (!own_threads) {
                std::lock_guard lock(threads_mutex);
                for (std::thread& t : threads) t.join();
                threads.clear();
            }
            std::lock_guard lock(seen_mutex);
            EXPECT_EQ(seen.size(), 4) << "two satellites (one retried) and the main unit";
            for (const QString& p : seen) EXPECT_EQ(p, QString::fromUtf8("typed-secret-\xc3\xa9"));
        }
        EXPECT_EQ(held, QString(held.size(), QChar(0))) << "the owner's copy, wiped in place";
    }
}
