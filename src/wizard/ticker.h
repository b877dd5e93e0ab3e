#pragma once
// The progress pages' ticker: a thread of its own that advances a bar at a fixed pace on the
// tickers' clock and hands every bar value, and its end, to its receiver's thread (the GUI
// thread). The ticker owns its thread: destroying it stops the thread and joins it, and what it
// had posted but not yet delivered is dropped with it.
#include <QObject>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace wizard {

class Ticker : public QObject {
    Q_OBJECT

public:
    struct Pace {
        int ticks;                              // the loop's length: at most this many sleeps
        std::chrono::milliseconds interval;     // the sleep of each tick
        std::chrono::milliseconds final_pause;  // between the last value (100) and the end
    };
    struct Hooks {
        // Ticker thread: the bar value posted before the sleep of tick `tick` (0 .. ticks - 1).
        std::function<int(int tick)> bar_value;
        // Ticker thread, after each sleep: true leaves the loop early. May be empty.
        std::function<bool()> after_sleep;
        // Receiver's thread: a bar value, then (once) the end.
        std::function<void(int value)> on_value;
        std::function<void()> on_end;
    };

    Ticker(QObject* receiver, Pace pace, Hooks hooks);
    ~Ticker() override;

    // Starts the thread; a second call does nothing.
    void start();

signals:
    // Emitted on the ticker thread, queued to the ticker's own (the receiver's) thread. They
    // carry nothing: the values wait in a queue under a lock, so that every hand-off between the
    // threads is one that a race checker sees.
    void values_posted();
    void ended();

private:
    void run(std::stop_token stop);
    void post(int value);
    void deliver_values();

    Pace pace_;
    Hooks hooks_;
    std::mutex pending_mutex_;
    std::deque<int> pending_;
    std::jthread thread_;
};

}  // namespace wizard
