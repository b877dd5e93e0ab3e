/*
 * Lets the progress tickers sleep on a clock that can be swapped at run time.
 */
#include "wizard/clock.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace wizard {

namespace {
RealClock real_clock;
std::atomic<Clock*> installed_clock{nullptr};
}  // namespace

void RealClock::sleep_for(std::chrono::milliseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate stays false, so a spurious wake-up cannot cut the sleep short; only the
    // time-out or a stop request ends it.
    woken.wait_for(lock, stop, duration, [] { return false; });
}

Clock& ticker_clock() {
    Clock* clock = installed_clock.load();
    return clock ? *clock : real_clock;
}

void set_ticker_clock(Clock* clock) {
    installed_clock.store(clock);
}

}  // namespace wizard
