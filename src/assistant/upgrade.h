#pragma once
// How the wizard tells an update run: its console lines for every upload, and the run's
// process-wide counters that the progress page's ticker reads.
#include "wizard/update_run.h"

#include <QObject>

#include <atomic>
#include <functional>

namespace assistant {

// Views of the run, fed from its counts (UpgradeConsole::counts_changed), never counted here:
// the uploads that have finished (the unit's reply received and parsed) this run, each once its
// console lines are out;
extern std::atomic<int> upgrade_finished_num;
// and 1 while the main unit still waits for its upload (until the ticker's turn starts it).
extern std::atomic<int> upgrade_fap;

// Carries a run's end to the GUI thread as a queued signal. Its slot is made on the GUI thread,
// so nothing a worker builds crosses over: Qt's event queue hands posted objects over under locks
// of Qt Core that the thread sanitizer cannot see taken.
class RunEndRelay : public QObject {
    Q_OBJECT
signals:
    void ended();
};

// Prints each upload's console lines ("start update fap" before the main unit's, "update ip
// start : ", "dejson formal result: ", "update ip finish : "), reports a failed upload on
// standard error, shows the run's counts in upgrade_finished_num and upgrade_fap, and hands the
// run's end to the GUI thread.
class UpgradeConsole : public wizard::UpdateRunObserver {
public:
    // `on_end` runs on the GUI thread once the run is over. Made on the GUI thread.
    explicit UpgradeConsole(std::function<void()> on_end = nullptr);

    void attempt_started(int unit, int attempt, const wizard::UnitRun& now) override;
    void unit_ended(int unit, const wizard::UnitRun& now) override;
    void counts_changed(const wizard::RunCounts& now) override;
    void run_ended(const std::vector<wizard::UnitRun>& units) override;

private:
    // Owned by the application object, which outlives every run and every worker: a worker may
    // still be leaving the signal when the GUI thread runs its slot.
    RunEndRelay* on_end_relay_ = nullptr;
};

// "update ip finish : <address>  time: <seconds>s", built from its pieces (an address is text
// from the network and is never read as a format).
QString finish_line(const QString& address, std::chrono::steady_clock::duration elapsed);

}  // namespace assistant
