#pragma once
// The commands that talk to the mesh: the scan, and the update run (find the main unit, prove the
// account, scan, upload to the satellites and then to the main unit, optionally watch the
// reboots). Every rule (what is updatable, the login and its owner check, the order, the cap, the
// retries, what counts as finished) is the wizard core's: this file drives the core's discovery,
// login and update run, shows what they tell, and keeps the record.
//
// Every step keeps its result in a RunRecord, so that whatever ends the run (its end, a failure,
// an interrupt, or the interrupt's deadline while a step still waits on the network) the report
// can be written from what is known at that moment.
#include "progress_display.h"
#include "report.h"

#include "wizard/discovery_runs.h"
#include "wizard/retry_rule.h"
#include "wizard/run_image.h"
#include "wizard/trust.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace cli {

// A run's report as it grows, shared by the thread that runs it and the one that reports it.
class RunRecord {
public:
    explicit RunRecord(const QString& command);

    void set_image(const ImageReport& image);
    void set_units(std::vector<UnitReport> units);
    // Changes one unit's report under the record's lock.
    template <typename Change>
    void change_unit(size_t index, Change change) {
        std::lock_guard lock(mutex_);
        change(report_.units.at(index));
    }
    void set_dry_run(bool dry_run);
    // Adds what one discovery run did (queries, interfaces, skipped datagrams); gives the
    // senders and reasons of skipped datagrams that no earlier run of this one met.
    QList<qrxv2::SkippedDatagram> add_discovery(const qrxv2::DiscoveryReport& discovery);
    // The run failed: the exit code is the kind's from now on.
    void fail(ErrorKind kind, const QString& message);
    // How the run ended when it did not fail.
    void set_exit_code(int exit_code);
    // The report is final although the run's threads still wait on the network: it can be
    // written now, and the process ended without them.
    void settle();
    bool settled() const;
    // On while a step runs that ends by the interrupt's deadline by itself and fills the record
    // on its way out (the uploads): the deadline does not cut it short.
    void set_ends_by_deadline(bool on);
    bool ends_by_deadline() const;

    // The report as it stands, ended now.
    Report report() const;
    int exit_code() const;

private:
    mutable std::mutex mutex_;
    Report report_;
    int exit_code_ = 0;
    bool settled_ = false;
    bool ends_by_deadline_ = false;
};

// Collect-mode discovery aimed by `discovery`; every unit that answered, the main unit first.
// With an `owner` (its digest), each unit's host key is then shown by a key exchange alone (no
// password) and looked up in the account's roster.
void run_scan(const wizard::DiscoverySettings& discovery, ProgressDisplay& display,
              RunRecord& record, const QString& owner = {});

struct UpdateSettings {
    QString image;
    // The image taken once for the run, with its published checksums judged (taken from `image`
    // and `sha256` when absent).
    std::optional<wizard::TakenRunImage> taken_image;
    QString sha256;  // --sha256 in lower case; empty: only IMAGE.sha256, if there is one
    QString email;
    QString password;
    // As the command line gives them (command_table.cpp holds their defaults).
    int retries = 0;
    int parallel = 0;
    double wait_reboot_seconds = 0;
    bool dry_run = false;
    std::chrono::milliseconds retry_pause = wizard::DEFAULT_RETRY_PAUSE;
    wizard::DiscoverySettings discovery;
    // Asked after the main unit refused the password, for another try (on a terminal; never
    // with --password-stdin); nothing: no answer. Empty: the first password is the only one.
    std::function<std::optional<QString>()> ask_password_again;
    // Asked once the plan is shown, with the number of units to update; nothing is sent unless
    // it says yes. Empty: nothing is asked. Its yes also accepts the units the plan marks new.
    std::function<bool(int units)> confirm;
    // --accept-new-units: units new to the account's roster are accepted and recorded without
    // asking. Without it and without `confirm`, a new unit gets no password (not_accepted).
    bool accept_new_units = false;
    // Asked (on a terminal) when the main unit shows a key the account has never had; empty:
    // only --accept-new-units accepts it.
    std::function<bool(const wizard::TrustRequest& request)> ask_new_main_unit;
};

// The whole update. Messages and progress go to `display`, the outcome to `record`; an interrupt
// (interrupt_exit_code()) starts nothing new and cuts the running uploads.
void run_update(const UpdateSettings& settings, ProgressDisplay& display, RunRecord& record);

// What the updater asks of its IMAGE: `force` takes any name, `sha256` (lower case, or empty)
// is the checksum given with --sha256.
wizard::RunImageWish image_wish(const QString& path, bool force, const QString& sha256);

}  // namespace cli
