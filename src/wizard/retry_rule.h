#pragma once
// When a failed attempt (an upload, a login session) is made again: only after a failure that may
// pass, while retries are left, and after a pause that an interrupt cuts short.
#include "qrx_tools/qrxv2/proto/error/error_kind.h"

#include <chrono>
#include <functional>

namespace wizard {

inline constexpr std::chrono::milliseconds DEFAULT_RETRY_PAUSE{1000};

struct RetryRule {
    // Further attempts after the first (none in the window).
    int retries = 0;
    std::chrono::milliseconds pause = DEFAULT_RETRY_PAUSE;

    // Another attempt follows attempt number `attempt` (1 for the first), which failed so.
    bool tries_again(int attempt, qrxv2::ErrorKind failure) const;
    // Waits the pause before the next attempt, or less once `stopped` holds (asked at least every
    // tenth of a second); true when the whole pause passed.
    bool wait_pause(const std::function<bool()>& stopped = nullptr) const;
};

}  // namespace wizard
