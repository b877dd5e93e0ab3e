#pragma once
// A TCP relay on loopback that holds every byte for half of a fixed round-trip delay in each
// direction, so a connection through it behaves like a link with that much more latency. One
// listening port per target; every accepted connection gets its own pair of pumps.
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>

namespace bench {

class DelayRelay {
public:
    // Listens on a free loopback port and forwards to 127.0.0.1:`target_port`.
    DelayRelay(uint16_t target_port, std::chrono::microseconds round_trip_delay);
    ~DelayRelay();  // ends every connection and joins every thread
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    uint16_t port() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace bench
