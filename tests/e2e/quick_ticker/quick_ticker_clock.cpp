// Linked only into the test build sarn-k7-update-assistant-quick-ticker: the shipped entry point
// and pages unchanged, but the progress tickers sleep a twentieth of each interval, so that a run
// that waits for its 200 one-second ticks (a unit that never answers) ends in about 10 seconds.
// The shipped program has no such hook: it reads no options and no environment.
#include "wizard/clock.h"

namespace {

constexpr int SPEED_UP = 20;

class QuickTickerClock : public wizard::Clock {
public:
    void sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override {
        real_.sleep_for(duration / SPEED_UP, stop);
    }

private:
    wizard::RealClock real_;
};

QuickTickerClock quick_clock;

// Installed before main() runs; the clock's holder is constant-initialised, so this is safe.
[[maybe_unused]] const bool installed = (wizard::set_ticker_clock(&quick_clock), true);

}  // namespace
