#pragma once
// Whether a unit is up or rebooting. After a firmware upgrade the unit is away for a while: it
// takes no SSH connections and its discovery responder stays silent until the deadline passes.
#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

namespace unitsim {

class UnitPower {
public:
    using Clock = std::chrono::steady_clock;
    using RebootListener = std::function<void(Clock::time_point back_at)>;

    // Listeners (the discovery responder) hear of every reboot; add them before serving starts.
    void on_reboot(RebootListener listener) { listeners_.push_back(std::move(listener)); }

    void reboot_for(std::chrono::milliseconds downtime) {
        const auto back_at = Clock::now() + downtime;
        back_at_.store(back_at.time_since_epoch().count());
        for (const auto& listener : listeners_) listener(back_at);
    }

    bool is_rebooting() const { return Clock::now().time_since_epoch().count() < back_at_.load(); }

private:
    std::vector<RebootListener> listeners_;
    std::atomic<Clock::rep> back_at_{0};
};

}  // namespace unitsim
