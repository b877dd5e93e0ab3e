#include "wizard/ticker.h"

#include "wizard/clock.h"

#include <QMetaObject>

namespace wizard {

Ticker::Ticker(QObject* receiver, Pace pace, Hooks hooks)
    : receiver_(receiver), pace_(pace), hooks_(std::move(hooks)) {}

Ticker::~Ticker() {
    // jthread's own destructor would do the same; spelled out because the order matters: the
    // thread must be gone before the hooks (and the page they capture) are.
    thread_.request_stop();
    if (thread_.joinable())
        thread_.join();
}

void Ticker::start() {
    if (thread_.joinable())
        return;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Ticker::post(std::function<void()> call) {
    QMetaObject::invokeMethod(receiver_, std::move(call), Qt::QueuedConnection);
}

void Ticker::run(std::stop_token stop) {
    Clock& clock = ticker_clock();
    const auto deliver_value = [this](int value) {
        post([on_value = hooks_.on_value, value] { on_value(value); });
    };
    for (int tick = 0; tick < pace_.ticks; ++tick) {
        deliver_value(hooks_.bar_value(tick));
        clock.sleep_for(pace_.interval, stop);
        if (stop.stop_requested())
            return;
        if (hooks_.after_sleep && hooks_.after_sleep())
            break;
    }
    deliver_value(100);
    clock.sleep_for(pace_.final_pause, stop);
    if (stop.stop_requested())
        return;
    post(hooks_.on_end);
}

}  // namespace wizard
