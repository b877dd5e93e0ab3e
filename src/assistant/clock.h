#pragma once
// The time source of the progress tickers. The shipped program sleeps for real; the widget tests
// install a clock of their own so that a 200-second run can be played through in moments.
#include <chrono>

namespace assistant {

class Clock {
public:
    virtual ~Clock() = default;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

class RealClock : public Clock {
public:
    void sleep_for(std::chrono::milliseconds duration) override;
};

// The clock every ticker uses; the real one unless another has been installed.
Clock& ticker_clock();

// Installs `clock` for every ticker started afterwards (nullptr restores the real clock). The
// caller keeps it alive for as long as any ticker may still use it.
void set_ticker_clock(Clock* clock);

}  // namespace assistant
