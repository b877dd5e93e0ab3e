#include "stop_requests.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace unitsim {

namespace {

// Set from signal handlers and other threads; a lock-free atomic is safe to touch there.
std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

std::mutex stopped_mutex;
std::condition_variable stopped_changed;
bool stopped = false;

#ifndef _WIN32
extern "C" void on_signal(int) {
    requested.store(true);
}
#else
// Runs on a thread of its own that Windows starts for each console event.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            requested.store(true);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: {
            // The process ends when this returns: let the simulator close its units first, within
            // the five seconds that Windows grants.
            requested.store(true);
            std::unique_lock lock(stopped_mutex);
            stopped_changed.wait_for(lock, std::chrono::milliseconds(4500), [] { return stopped; });
            return TRUE;
        }
        default:
            return FALSE;
    }
}
#endif

}  // namespace

void watch_stop_requests(bool input_end) {
#ifdef _WIN32
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
#endif
    if (input_end) {
        // Reads and drops whatever arrives until the writer closes its end. Detached: it may be
        // blocked in the read when the simulator ends, which ends it too.
        std::thread([] {
            char buffer[256];
            while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
            }
            requested.store(true);
        }).detach();
    }
}

bool stop_requested() {
    return requested.load();
}

void confirm_stopped() {
    {
        std::lock_guard lock(stopped_mutex);
        stopped = true;
    }
    stopped_changed.notify_all();
}

}  // namespace unitsim
