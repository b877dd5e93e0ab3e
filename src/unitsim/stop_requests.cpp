#include "stop_requests.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#include <cerrno>
#endif

namespace unitsim {

namespace {

// Set from signal handlers and other threads; a lock-free atomic is safe to touch there.
std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

std::mutex stopped_mutex;
std::condition_variable stopped_changed;
bool stopped = false;

// Reads and drops standard input until its writer closes it (or it fails). Below the C library's
// streams, whose lock a reader blocked at exit would still hold while the runtime flushes them.
void read_until_input_ends() {
    char buffer[256];
#ifdef _WIN32
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD got = 0;
    while (::ReadFile(input, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    }
#else
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got > 0 || (got < 0 && errno == EINTR))
            continue;
        break;
    }
#endif
}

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
        // Detached: it may be blocked in the read when the simulator ends, which ends it too.
        std::thread([] {
            read_until_input_ends();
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
