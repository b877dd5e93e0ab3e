#pragma once
// How the wizard tells an update run: its console lines for every upload, and the run's
// process-wide counters that the progress page's ticker reads.
#include "wizard/update_run.h"

#include <atomic>

namespace assistant {

// Uploads that have finished (the unit's reply received and parsed), this run.
extern std::atomic<int> upgrade_finished_num;
// 1 while the main unit still waits for its upload; set at the start of the run, cleared by the
// ticker when it starts the main unit's upload.
extern std::atomic<int> upgrade_fap;

// Prints each upload's console lines ("update ip start : ", "dejson formal result: ",
// "update ip finish : "), reports a failed upload on standard error, and counts the finished
// uploads in upgrade_finished_num.
class UpgradeConsole : public wizard::UpdateRunObserver {
public:
    void attempt_started(int unit, int attempt, const wizard::UnitRun& now) override;
    void unit_ended(int unit, const wizard::UnitRun& now) override;
};

// "update ip finish : <address>  time: <seconds>s", built from its pieces (an address is text
// from the network and is never read as a format).
QString finish_line(const QString& address, std::chrono::steady_clock::duration elapsed);

}  // namespace assistant
