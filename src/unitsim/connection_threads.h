#pragma once
// One thread per client connection, so many clients are served at once. Finished threads are
// joined as new ones come; stopping wakes and joins them all.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace unitsim {

class ConnectionThreads {
public:
    ConnectionThreads() = default;
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;
    ~ConnectionThreads();

    // Runs `body` on a new thread; `wake` (may be empty) is called from stop_all to end a body
    // that waits on something other than the stop flag.
    void spawn(std::function<void()> body, std::function<void()> wake = {});
    // Joins the threads whose body has returned.
    void reap();
    // Wakes every body and joins every thread; their bodies are expected to watch the stop flag.
    void stop_all();

private:
    struct Worker {
        std::function<void()> wake;
        std::atomic<bool> done{false};
        std::thread thread;
    };
    std::mutex mutex_;
    std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace unitsim
