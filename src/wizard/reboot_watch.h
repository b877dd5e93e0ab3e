#pragma once
// After an upload a unit reboots: it stops answering discovery, then answers again. The watch
// asks the network again and again (collect-mode discovery, short rounds, on a thread of its
// own) and notes, for every unit handed to it, when it answered again after having gone away.
#include "wizard/update_plan.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace wizard {

class RebootWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Asks on `interfaces` only, when given (as the run's discovery does).
    explicit RebootWatch(std::optional<int> discovery_port = std::nullopt,
                         std::optional<QStringList> interfaces = std::nullopt);
    ~RebootWatch();  // stops and joins the thread
    RebootWatch(const RebootWatch&) = delete;
    RebootWatch& operator=(const RebootWatch&) = delete;

    // Watches a unit from `since` (its upload's end) on; returns its number.
    int watch(const QString& ip, int port, Clock::time_point since);
    // Waits until every watched unit is back, or until `deadline`; true when all are back.
    bool wait_until(Clock::time_point deadline);
    // Seconds from the upload's end until the unit answered again; nothing while it has not.
    std::optional<double> back_after(int unit) const;
    // How an updated unit ends once the wait is over: `updated` when it answered again,
    // `not_back` when it has not.
    UploadOutcome outcome(int unit) const;

private:
    struct Unit {
        QString ip;
        int port = 0;
        Clock::time_point since;
        bool gone = false;
        std::optional<double> back_after;
    };
    void run(std::stop_token stop);
    bool all_back_locked() const;

    std::optional<int> discovery_port_;
    std::optional<QStringList> interfaces_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<Unit> units_;
    std::jthread thread_;
};

}  // namespace wizard
