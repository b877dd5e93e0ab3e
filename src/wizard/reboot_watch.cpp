#include "wizard/reboot_watch.h"

#include "wizard/discovery_runs.h"
#include "wizard/global_vars.h"
#include "wizard/unit_reading.h"

#include <set>
#include <utility>

namespace wizard {

namespace {

// One round ends after this much silence; a rebooting unit is away for seconds.
constexpr double ROUND_SILENCE_SECONDS = 0.5;

}  // namespace

RebootWatch::RebootWatch(std::optional<int> discovery_port, std::optional<QStringList> interfaces)
    : discovery_port_(discovery_port), interfaces_(std::move(interfaces)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

RebootWatch::~RebootWatch() {
    thread_.request_stop();
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

int RebootWatch::watch(const QString& ip, int port, Clock::time_point since) {
    std::lock_guard lock(mutex_);
    units_.push_back(Unit{ip, port, since, false, std::nullopt});
    return int(units_.size()) - 1;
}

bool RebootWatch::all_back_locked() const {
    for (const Unit& u : units_)
        if (!u.back_after)
            return false;
    return true;
}

bool RebootWatch::wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return all_back_locked(); });
}

std::optional<double> RebootWatch::back_after(int unit) const {
    std::lock_guard lock(mutex_);
    return units_.at(size_t(unit)).back_after;
}

UploadOutcome RebootWatch::outcome(int unit) const {
    return back_after(unit) ? UploadOutcome::updated : UploadOutcome::not_back;
}

void RebootWatch::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        // A fresh state each round: only this round's answers count.
        wizard::GlobalVars state;
        try {
            wizard::DiscoverySettings one_round;
            one_round.port = discovery_port_;
            one_round.interfaces = interfaces_;
            one_round.silence_seconds = ROUND_SILENCE_SECONDS;
            // A unit gone must be missed: one query a round, not the usual repeats.
            one_round.query_rounds = 1;
            wizard::collect_replies(state, one_round);
        } catch (const std::exception&) {
            // The silence that ends every round, or a stray malformed answer: the round is over.
        }
        std::set<std::pair<QString, int>> present;
        for (const QByteArray& raw : state.scan_result_arr()) {
            if (const auto unit = wizard::read_reply(raw))
                present.insert({unit->info.ip.value_or(QString()), unit->info.qrx_port});
        }
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        for (Unit& u : units_) {
            if (u.back_after || now < u.since)
                continue;
            const bool answers = present.count({u.ip, u.port}) > 0;
            if (!answers) {
                u.gone = true;
            } else if (u.gone) {
                u.back_after = std::chrono::duration<double>(now - u.since).count();
            }
        }
        changed_.notify_all();
    }
}

}  // namespace wizard
