/*
 * Hands out the installed clock, or the real one while the shared pointer is null.
 */
#include "clock.h"

#include <atomic>
#include <thread>

namespace assistant {

namespace {
RealClock real_clock;
std::atomic<Clock*> installed_clock{nullptr};
}  // namespace

void RealClock::sleep_for(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

Clock& ticker_clock() {
    // Loaded once, so the null test and the returned reference concern the same clock even if
    // another thread swaps it.
    Clock* clock = installed_clock.load();
    return clock ? *clock : real_clock;
}

void set_ticker_clock(Clock* clock) {
    installed_clock.store(clock);
}

}  // namespace assistant
