// The progress ticker: its pace, its early end, the hand-off to the receiver's thread, and a
// teardown that neither waits out an interval nor delivers anything afterwards.
#include "wizard/ticker.h"
#include "wizard/clock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Runs the ticker against a scripted clock that takes no real time, and records what reaches the
// receiver. Hooks from recording() write into a Delivered, which the test thread fills by
// processing Qt events and then checks. The installed clock is shared state, so each test creates
// it before the ticker and thereby destroys it after the ticker. Each test calls application()
// first, because queued deliveries need a QCoreApplication.
QCoreApplication& application() {
    // QCoreApplication keeps references to argc and argv, so they are static like the application
    // itself.
    static int argc = 1;
    static char name[] = "ticker_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Sleeps no time, or (held) until the ticker is stopped; records what was asked of it.
class ScriptedClock : public wizard::Clock {
public:
    explicit ScriptedClock(bool held) : held_(held) { wizard::set_ticker_clock(this); }
    ~ScriptedClock() override { wizard::set_ticker_clock(nullptr); }

    void sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        // Recorded before the wait, so asked() already shows a sleep that is still in progress.
        asked_.push_back(duration);
        // The predicate is constantly false, so only a stop request ends the wait; the mutex is
        // released meanwhile and asked() can still run.
        if (held_)
            woken_.wait(lock, stop, [] { return false; });
    }
    std::vector<std::chrono::milliseconds> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    const bool held_;
    mutable std::mutex mutex_;
    std::condition_variable_any woken_;
    std::vector<std::chrono::milliseconds> asked_;
};

// Has no lock: the test reads it on its own thread, where the receiver lives. One call on a wrong
// thread leaves the flag false for good.
struct Delivered {
    std::vector<int> values;
    int ends = 0;
    bool on_receiver_thread = true;
};

wizard::Ticker::Hooks recording(QObject* receiver, Delivered& delivered,
                                std::function<bool()> after_sleep = nullptr) {
    const auto check_thread = [receiver, &delivered] {
        delivered.on_receiver_thread =
            delivered.on_receiver_thread && QThread::currentThread() == receiver->thread();
    };
    // Ticks 0 to 4 give 0 to 40; the closing 100 in the tests does not come from this hook.
    return {[](int tick) { return tick * 10; }, std::move(after_sleep),
            [&delivered, check_thread](int value) {
                check_thread();
                delivered.values.push_back(value);
            },
            [&delivered, check_thread] {
                check_thread();
                ++delivered.ends;
            }};
}

bool process_events_until(const std::function<bool()>& done) {
    const QDeadlineTimer limit(30'000);  // a guard against a hang, not a measure of speed
    while (!done() && !limit.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

TEST(Ticker, DeliversEveryValueThenOneEndOnTheReceiversThread) {
    application();
    ScriptedClock clock(false);
    QObject receiver;
    Delivered delivered;
    wizard::Ticker ticker(&receiver, {5, 500ms, 200ms}, recording(&receiver, delivered));
    ticker.start();
    ASSERT_TRUE(process_events_until([&] { return delivered.ends > 0; }));
    // One more round, so that a second end or a late value would show up below.
    QCoreApplication::processEvents();
    EXPECT_EQ(delivered.values, (std::vector<int>{0, 10, 20, 30, 40, 100}));
    EXPECT_EQ(delivered.ends, 1);
    EXPECT_TRUE(delivered.on_receiver_thread);
    // Five tick sleeps and the closing one add up to 2700 ms asked for, none of it waited.
    EXPECT_EQ(clock.asked(),
              (std::vector<std::chrono::milliseconds>{500ms, 500ms, 500ms, 500ms, 500ms, 200ms}));
}

TEST(Ticker, AnEarlyEndSkipsTheRestButStillShowsTheFullBar) {
    application();
    ScriptedClock clock(false);
    QObject receiver;
    Delivered delivered;
    std::atomic<int> checks{0};
    wizard::Ticker ticker(&receiver, {200, 1000ms, 200ms},
                          recording(&receiver, delivered, [&checks] { return ++checks == 3; }));
    ticker.start();
    ASSERT_TRUE(process_events_until([&] { return delivered.ends > 0; }));
    EXPECT_EQ(delivered.values, (std::vector<int>{0, 10, 20, 100}));
    // The third check returns true and ends the ticks; a fourth would mean that they went on.
    EXPECT_EQ(checks, 3);
}

TEST(Ticker, TeardownStopsASleepingTickerAndDropsWhatItPosted) {
    application();
    ScriptedClock clock(true);  // every sleep lasts until the ticker is stopped
    // Outlives the receiver and the ticker, because the hooks hold a reference to it.
    Delivered delivered;
    {
        QObject receiver;
        wizard::Ticker ticker(&receiver, {200, 1000ms, 200ms}, recording(&receiver, delivered));
        ticker.start();
        // Polls without processing events, since that would deliver the first value too soon.
        const QDeadlineTimer limit(30'000);
        while (clock.asked().empty() && !limit.hasExpired()) QThread::msleep(1);
        ASSERT_EQ(clock.asked().size(), 1u);
        // The first value is posted but not yet delivered; the ticker goes, then its receiver.
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(delivered.values.empty());
    EXPECT_EQ(delivered.ends, 0);
    // No closing 200 ms sleep is asked for after the stop.
    EXPECT_EQ(clock.asked().size(), 1u);
}

}  // namespace
