#include "wizard/retry_rule.h"

#include <algorithm>
#include <thread>

namespace wizard {

namespace {
// How soon a pause notices that it is to end.
constexpr std::chrono::milliseconds STOP_CHECK{100};
}  // namespace

bool RetryRule::tries_again(int attempt, qrxv2::ErrorKind failure) const {
    return attempt <= retries && !qrxv2::is_lasting(failure);
}

bool RetryRule::wait_pause(const std::function<bool()>& stopped) const {
    const auto end = std::chrono::steady_clock::now() + pause;
    for (;;) {
        if (stopped && stopped())
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            return true;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(end - now, STOP_CHECK));
    }
}

}  // namespace wizard
