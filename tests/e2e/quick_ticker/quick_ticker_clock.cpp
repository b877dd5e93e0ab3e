// Linked only into the test build sarn-k7-update-assistant-quick-ticker: the shipped entry point
// and pages unchanged, but the progress tickers sleep a twentieth of each interval, so that a run
// that waits for its 200 one-second ticks (a unit that never answers) ends in about 10 seconds.
// The shipped program has no such hook: it reads no options and no environment.
#include "clock.h"

#include <thread>

namespace {

constexpr int SPEED_UP = 20;

class QuickTickerClock : public assistant::Clock {
public:
    void sleep_for(std::chrono::milliseconds duration) override {
        std::this_thread::sleep_for(duration / SPEED_UP);
    }
};

QuickTickerClock quick_clock;

// Installed before main() runs; the clock's holder is constant-initialised, so this is safe.
[[maybe_unused]] const bool installed = (assistant::set_ticker_clock(&quick_clock), true);

}  // namespace
