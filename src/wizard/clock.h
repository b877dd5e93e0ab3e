#pragma once
// The time source of the progress tickers and of an update run's time limit. The shipped program
// sleeps for real; tests install a clock of their own so that a 200-second run can be played
// through in moments.
#include <chrono>
#include <stop_token>

namespace wizard {

class Clock {
public:
    virtual ~Clock() = default;
    // Sleeps for `duration`, or less once `stop` is requested (a ticker being torn down must not
    // wait out its interval, nor a test's held clock).
    virtual void sleep_for(std::chrono::milliseconds duration, std::stop_token stop) = 0;
};

class RealClock : public Clock {
public:
    void sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override;
};

// The clock every ticker uses; the real one unless another has been installed.
Clock& ticker_clock();

// Installs `clock` for every ticker started afterwards (nullptr restores the real clock). The
// caller keeps it alive for as long as any ticker may still use it.
void set_ticker_clock(Clock* clock);

}  // namespace wizard
