/*
 * Runs each piece of work on its own thread, kept in a process-wide list until join_all_workers
 * takes it out. A handle and its thread share one State, through which the end of the work is
 * announced.
 */
#include "worker_threads.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

namespace assistant {

struct WorkerHandle::State {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
};

namespace {
std::mutex registry_mutex;
// Never destroyed: when the process ends through exit() (Qt does so when the X connection is
// lost) while workers still run, destroying a joinable std::thread would abort the process.
std::list<std::thread>& registry = *new std::list<std::thread>;
}  // namespace

void WorkerHandle::wait() const {
    if (!state_)
        return;
    std::unique_lock lock(state_->mutex);
    state_->done_cv.wait(lock, [this] { return state_->done; });
}

bool WorkerHandle::finished() const {
    if (!state_)
        return true;
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

WorkerHandle start_worker(std::function<void()> work) {
    WorkerHandle handle;
    handle.state_ = std::make_shared<WorkerHandle::State>();
    // The thread holds its own reference, so the state lives on even if the caller drops the
    // handle.
    auto state = handle.state_;
    std::lock_guard lock(registry_mutex);
    registry.emplace_back([state, work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "worker ended with an unknown error\n");
        }
        // Reached after an exception too, so wait() also returns for work that failed.
        std::lock_guard done_lock(state->mutex);
        state->done = true;
        state->done_cv.notify_all();
    });
    return handle;
}

void join_all_workers() {
    for (;;) {
        std::thread t;
        {
            std::lock_guard lock(registry_mutex);
            if (registry.empty())
                return;
            t = std::move(registry.front());
            registry.pop_front();
        }
        // Joined with the registry unlocked, because a running worker may itself call
        // start_worker, which needs that lock; the loop then picks up the new thread.
        if (t.joinable())
            t.join();
    }
}

}  // namespace assistant
