#pragma once
// The progress pages' ticker: a thread of its own that advances a bar at a fixed pace on the
// tickers' clock and hands every bar value, and its end, to its receiver's thread (the GUI
// thread) as queued signals. The ticker owns its thread: destroying it stops the thread and joins
// it, and what it had posted but not yet delivered is dropped with it.
#include <QObject>

#include <chrono>
#include <functional>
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
    // Emitted on the ticker thread; queued to the receiver. Only plain values cross the threads,
    // copied by Qt's event queue.
    void value_posted(int value);
    void ended();

private:
    void run(std::stop_token stop);

    Pace pace_;
    Hooks hooks_;
    std::jthread thread_;
};

}  // namespace wizard
