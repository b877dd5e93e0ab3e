/*
 * Keeps one heap-allocated Worker per thread in a list guarded by mutex_; spawn adds to it, while
 * reap and stop_all move workers out under the lock and join them after releasing it.
 */
#include "connection_threads.h"

namespace unitsim {

ConnectionThreads::~ConnectionThreads() {
    stop_all();
}

void ConnectionThreads::spawn(std::function<void()> body, std::function<void()> wake) {
    auto worker = std::make_unique<Worker>();
    // The thread keeps this raw pointer; it stays valid because a Worker is destroyed only after
    // its thread is joined.
    Worker* w = worker.get();
    w->wake = std::move(wake);
    std::lock_guard lock(mutex_);
    w->thread = std::thread([w, body = std::move(body)] {
        body();
        w->done.store(true);
    });
    workers_.push_back(std::move(worker));
}

void ConnectionThreads::reap() {
    std::list<std::unique_ptr<Worker>> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if ((*it)->done.load()) {
                finished.push_back(std::move(*it));
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& w : finished) w->thread.join();
}

void ConnectionThreads::stop_all() {
    std::list<std::unique_ptr<Worker>> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(workers_);
    }
    // All wakes come before the first join, so the bodies can wind down side by side.
    for (auto& w : all) {
        if (w->wake && !w->done.load())
            w->wake();
    }
    for (auto& w : all) w->thread.join();
}

}  // namespace unitsim
