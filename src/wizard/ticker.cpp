#include "wizard/ticker.h"

#include "wizard/clock.h"

namespace wizard {

Ticker::Ticker(QObject* receiver, Pace pace, Hooks hooks) : pace_(pace), hooks_(std::move(hooks)) {
    // Deliveries run on the receiver's thread and are addressed to the ticker itself, so that
    // those still queued when it goes are dropped with it.
    moveToThread(receiver->thread());
    connect(this, &Ticker::values_posted, this, &Ticker::deliver_values, Qt::QueuedConnection);
    connect(
        this, &Ticker::ended, this, [this] { hooks_.on_end(); }, Qt::QueuedConnection);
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

void Ticker::post(int value) {
    {
        std::lock_guard lock(pending_mutex_);
        pending_.push_back(value);
    }
    emit values_posted();
}

void Ticker::deliver_values() {
    std::deque<int> values;
    {
        std::lock_guard lock(pending_mutex_);
        values.swap(pending_);
    }
    for (const int value : values) hooks_.on_value(value);
}

void Ticker::run(std::stop_token stop) {
    Clock& clock = ticker_clock();
    for (int tick = 0; tick < pace_.ticks; ++tick) {
        post(hooks_.bar_value(tick));
        clock.sleep_for(pace_.interval, stop);
        if (stop.stop_requested())
            return;
        if (hooks_.after_sleep && hooks_.after_sleep())
            break;
    }
    post(100);
    clock.sleep_for(pace_.final_pause, stop);
    if (stop.stop_requested())
        return;
    emit ended();
}

}  // namespace wizard
