#include "wizard/ticker.h"

#include "wizard/clock.h"

namespace wizard {

Ticker::Ticker(QObject* receiver, Pace pace, Hooks hooks) : pace_(pace), hooks_(std::move(hooks)) {
    // The receiver is the context: a delivery that arrives after it has gone is dropped.
    connect(this, &Ticker::value_posted, receiver, hooks_.on_value, Qt::QueuedConnection);
    connect(this, &Ticker::ended, receiver, hooks_.on_end, Qt::QueuedConnection);
}

Ticker::~Ticker() {
    // Stop and join before the hooks (and the page they capture) go.
    thread_.request_stop();
    if (thread_.joinable())
        thread_.join();
}

void Ticker::start() {
    if (thread_.joinable())
        return;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Ticker::run(std::stop_token stop) {
    Clock& clock = ticker_clock();
    for (int tick = 0; tick < pace_.ticks; ++tick) {
        emit value_posted(hooks_.bar_value(tick));
        clock.sleep_for(pace_.interval, stop);
        if (stop.stop_requested())
            return;
        if (hooks_.after_sleep && hooks_.after_sleep())
            break;
    }
    emit value_posted(100);
    clock.sleep_for(pace_.final_pause, stop);
    if (stop.stop_requested())
        return;
    emit ended();
}

}  // namespace wizard
