#pragma once
// Worker threads of the wizard (start-up discovery, scan, tickers, uploads). They are never
// detached: the process waits for every one of them before it exits.
#include <functional>
#include <memory>

namespace assistant {

class WorkerHandle {
public:
    // Blocks until the worker's function has returned.
    void wait() const;
    bool finished() const;

private:
    friend WorkerHandle start_worker(std::function<void()> work);
    struct State;
    std::shared_ptr<State> state_;
};

// Runs `work` on a new thread. An exception that escapes `work` is reported on standard error.
WorkerHandle start_worker(std::function<void()> work);

// Joins every worker started so far (and those they start meanwhile). Called once the event
// loop has returned.
void join_all_workers();

}  // namespace assistant
