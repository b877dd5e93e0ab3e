#include "update_run.h"

#include "closing_sentence.h"
#include "exit_codes.h"
#include "terminal.h"

#include "qrx_tools/qrxv2/proto/common/crc32.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/qrx/known_hosts.h"
#include "qrx_tools/qrxv2/proto/qsn/packet.h"
#include "wizard/global_vars.h"
#include "wizard/login.h"
#include "wizard/reboot_watch.h"
#include "wizard/scan_rules.h"
#include "wizard/trust.h"
#include "wizard/update_plan.h"
#include "wizard/update_run.h"

#include <QFile>
#include <QFileInfo>

#include <atomic>

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

// How often the run's owner looks at the interrupt while the uploads go on.
constexpr auto RUN_POLL = std::chrono::milliseconds(100);
// A password typed on the terminal is asked for at most this often (sudo's number).
constexpr int MAX_PASSWORD_TRIES = 3;
// The reboot watch looks at the interrupt this often.
constexpr auto WATCH_SLICE = std::chrono::milliseconds(100);

bool interrupted() {
    return interrupt_exit_code() != 0;
}

// Called between steps, so that an interrupt which the handler only noted becomes an exception on
// the run's own thread.
void stop_if_interrupted() {
    if (interrupted())
        throw InterruptedError("interrupted");
}

QString endpoint_text(const qrxv2::UnitInfo& unit) {
    return QStringLiteral("%1:%2").arg(wizard::address_of(unit)).arg(unit.qrx_port);
}

UnitReport report_of(const qrxv2::UnitInfo& unit, const QString& role, bool updatable,
                     const std::optional<QString>& interface_name) {
    UnitReport r;
    r.unit = unit;
    r.role = role;
    r.updatable = updatable;
    // The starting outcome is already the true one if nothing more happens, so a report cut short
    // before the uploads needs no correction.
    r.outcome = updatable ? Outcome::not_started : Outcome::not_updatable;
    r.interface = interface_name.value_or(QString());
    return r;
}

// Every unit the state knows after a scan, the main unit first, each marked updatable when the
// plan gives it an upload, with the interface its answer came in on (from the discovery runs'
// reports, the latest first).
std::vector<UnitReport> units_of(const wizard::GlobalVars& state, const wizard::UpdatePlan& plan,
                                 const std::vector<const qrxv2::DiscoveryReport*>& reports) {
    // The first report that names an interface wins, so the order of the reports matters. With
    // none, the unit's interface stays empty and comes out as null.
    const auto interface_of = [&](const qrxv2::UnitInfo& unit) -> std::optional<QString> {
        for (const qrxv2::DiscoveryReport* report : reports)
            if (const auto name = report->interface_of(unit))
                return name;
        return std::nullopt;
    };
    std::vector<UnitReport> units;
    if (const auto main_unit = state.fap_info())
        units.push_back(report_of(*main_unit, qrxv2::qsn::ROLE_MAIN_UNIT,
                                  plan.main_unit.has_value(), interface_of(*main_unit)));
    for (const qrxv2::UnitInfo& satellite : state.re_info()) {
        // Looked up by equality, not by position, since a satellite that is not updatable has no
        // place in the plan.
        bool planned = false;
        for (const qrxv2::UnitInfo& s : plan.satellites) planned = planned || s == satellite;
        units.push_back(
            report_of(satellite, qrxv2::qsn::ROLE_SATELLITE, planned, interface_of(satellite)));
    }
    return units;
}

// What a discovery run did goes into the report, and every sender it skipped gets a line: once
// in the run, although the login's discovery and the scan may both meet it.
void note_discovery(const qrxv2::DiscoveryReport& discovery, ProgressDisplay& display,
                    RunRecord& record) {
    qrxv2::DiscoveryReport first_met;
    first_met.skipped = record.add_discovery(discovery);
    for (const QString& line : wizard::skipped_datagram_lines(first_met)) display.message(line);
}

// The report's word for the core's outcome of a unit that has ended.
Outcome outcome_of(wizard::UploadOutcome outcome) {
    switch (outcome) {
        case wizard::UploadOutcome::updated:
            return Outcome::updated;
        case wizard::UploadOutcome::refused:
            return Outcome::refused;
        case wizard::UploadOutcome::failed:
            return Outcome::failed;
        case wizard::UploadOutcome::interrupted:
            return Outcome::interrupted;
        case wizard::UploadOutcome::held_back:
            return Outcome::held_back;
        case wizard::UploadOutcome::not_back:
            return Outcome::not_back;
        case wizard::UploadOutcome::not_accepted:
            return Outcome::not_accepted;
        case wizard::UploadOutcome::not_started:
        case wizard::UploadOutcome::waiting:
        case wizard::UploadOutcome::running:
            return Outcome::not_started;
    }
    return Outcome::failed;
}

// The unit's report from how its upload ended in the run.
void fill(UnitReport& r, const wizard::UnitRun& unit) {
    r.outcome = outcome_of(unit.state);
    r.attempts = unit.attempts;
    r.bytes_sent = unit.bytes_sent;
    r.seconds = std::chrono::duration<double>(unit.elapsed).count();
    r.error.clear();
    r.error_kind.clear();
    if (unit.attempts == 0)
        return;
    if (unit.last.finished) {
        r.reply = unit.last.reply;
        r.error_code = unit.last.error_code;
    } else if (!unit.last.error.isEmpty() || unit.last.failure) {
        r.error = unit.last.error;
        r.error_kind = QString::fromLatin1(qrxv2::error_kind_name(unit.last.failure_kind));
    }
}

// What the core's run tells, shown as it happens and kept in the record, so that a report
// written at the interrupt's deadline knows which uploads were under way.
class RunObserver final : public wizard::UpdateRunObserver {
public:
    RunObserver(ProgressDisplay& display, RunRecord& record, std::vector<size_t> report_index,
                std::vector<int> lines, qint64 image_size, wizard::RebootWatch* watch)
        : display_(display),
          record_(record),
          report_index_(std::move(report_index)),
          lines_(std::move(lines)),
          image_size_(image_size),
          watch_(watch),
          session_open_(lines_.size()) {}

    void attempt_started(int unit, int attempt, const wizard::UnitRun&) override {
        session_open_[size_t(unit)] = false;
        record_.change_unit(report_index_[size_t(unit)], [&](UnitReport& r) {
            r.attempts = attempt;
            r.bytes_sent = 0;
        });
        display_.attempt_started(line(unit), attempt, image_size_);
        display_.step(line(unit), QStringLiteral("opening a session (SSH, association, token)"));
    }

    void bytes_sent(int unit, qint64 sent, qint64 total) override {
        // The first byte count of an attempt is the sign that its session is open. exchange()
        // returns the old value, so the step is shown once per attempt even if two calls meet.
        if (!session_open_[size_t(unit)].exchange(true))
            display_.step(line(unit), QStringLiteral("session open, pushing the image"));
        record_.change_unit(report_index_[size_t(unit)],
                            [&](UnitReport& r) { r.bytes_sent = sent; });
        display_.pushed(line(unit), sent, total);
    }

    void attempt_failed(int unit, const wizard::UnitRun& now, bool will_retry) override {
        // The unit keeps its running mark, also during the pause before a retry; unit_ended()
        // takes it away.
        display_.attempt_failed(line(unit), now.attempts, now.last.error, will_retry);
    }

    void unit_ended(int unit, const wizard::UnitRun& now) override {
        const size_t index = report_index_[size_t(unit)];
        record_.change_unit(index, [&](UnitReport& r) { fill(r, now); });
        const Outcome outcome = outcome_of(now.state);
        if (now.last.finished)
            display_.step(line(unit), QStringLiteral("reply: ") + now.last.reply_text);
        // The outcome in words, with its reason first, so that a narrow terminal shows its start.
        const Report report = record_.report();
        const QString reason = unit_reason(report, report.units.at(index));
        QString shown;
        switch (outcome) {
            case Outcome::updated:
                shown = QStringLiteral("updated");
                break;
            case Outcome::refused:
                shown = QStringLiteral("refused: ") + reason;
                break;
            case Outcome::held_back:
                shown = QStringLiteral("held back: ") + reason;
                break;
            case Outcome::not_started:
                // The record learns of an interrupt only when the run has ended.
                shown = QStringLiteral("not started: ") +
                        (interrupted() ? QStringLiteral("the run was interrupted first") : reason);
                break;
            case Outcome::interrupted:
                shown = QStringLiteral("interrupted: ") + reason;
                break;
            default:
                shown = QStringLiteral("failed: ") + reason;
        }
        display_.finished(line(unit), outcome, shown);
        if (outcome == Outcome::updated && watch_)
            watch_reboot(index, now.unit);
    }

    // The updated units whose reboot is watched (report index, number in the watch).
    std::vector<std::pair<size_t, int>> watched() {
        // Returns a copy, so the caller can walk through it without the lock.
        std::lock_guard lock(watched_mutex_);
        return watched_;
    }

private:
    int line(int unit) const { return lines_[size_t(unit)]; }

    void watch_reboot(size_t index, const qrxv2::UnitInfo& unit) {
        // The time is taken as the upload ends, and back_after() counts from it. An unknown
        // address becomes an empty one, just as the watch notes a reply without an address, so the
        // two still compare equal.
        const int number = watch_->watch(unit.ip.value_or(QString()), unit.qrx_port, Clock::now());
        // Locked only after watch() has returned, so this mutex and the watch's own are not held
        // together.
        std::lock_guard lock(watched_mutex_);
        watched_.emplace_back(index, number);
    }

    ProgressDisplay& display_;
    RunRecord& record_;
    const std::vector<size_t> report_index_;  // by the run's unit index
    const std::vector<int> lines_;            // the display's line, by the run's unit index
    const qint64 image_size_;
    wizard::RebootWatch* watch_;
    // Atomics cannot be moved, so the vector gets its full size at once and does not grow.
    std::vector<std::atomic<bool>> session_open_;
    std::mutex watched_mutex_;
    std::vector<std::pair<size_t, int>> watched_;
};

// What the report's error says of a session that did not prove the account: a changed host
// key, a refused password, or a main unit that could not be reached.
QString session_failure_text(const wizard::LoginAttempt& login, const QString& where,
                             const QString& email) {
    switch (login.reason) {
        case wizard::LoginFailure::not_accepted:
            return QStringLiteral(
                       "The main unit %1 shows the host key %2, which this account has never "
                       "had: it may be another mesh of yours, or a device posing as your main "
                       "unit while the real one is off. It got no password. If it is yours, "
                       "accept it with --accept-new-units, or on a terminal, or with: "
                       "sarn-k7-update accept --email %3")
                .arg(where,
                     login.new_main_unit ? login.new_main_unit->fingerprint
                                         : QStringLiteral("(unknown)"),
                     shell_word(email));
        case wizard::LoginFailure::unsafe_store:
            return login.failure_text;
        case wizard::LoginFailure::host_key: {
            // Said once, from the change's own facts, and with the entry to forget spelt as the
            // store writes it, so that the command works as printed.
            if (!login.host_key_change)
                return QStringLiteral(
                           "The main unit %1 shows another host key than the one "
                           "recorded for it (%2).")
                    .arg(where, login.failure_text);
            const qrxv2::compat::HostKeyChange& change = *login.host_key_change;
            const QString recorded_at = qrxv2::KnownHostsStore::entry_name(
                QString::fromStdString(change.host), change.port);
            const auto key = [](const std::string& fingerprint) {
                return fingerprint.empty() ? QStringLiteral("an unknown key")
                                           : QString::fromStdString(fingerprint);
            };
            const QString whose = QStringLiteral("the one recorded for it");
            return QStringLiteral(
                       "The main unit %1 shows another host key (%2) than %3 (%4), so "
                       "no password was sent. If the unit was replaced or reset, "
                       "forget its old key with: sarn-k7-update forget %5")
                .arg(where, key(change.new_fingerprint), whose, key(change.recorded_fingerprint),
                     shell_word(recorded_at));
        }
        case wizard::LoginFailure::refused:
            return QStringLiteral("The main unit %1 refused the e-mail address or password.")
                .arg(where);
        default:
            return QStringLiteral(
                       "The main unit %1 answered the discovery but could not be reached (%2): "
                       "%3")
                .arg(where, counted(login.session_attempts, "attempt", "attempts"),
                     login.failure_text);
    }
}

// The report's error kind for each reason a login did not succeed.
ErrorKind error_kind_of(wizard::LoginFailure reason) {
    switch (reason) {
        case wizard::LoginFailure::ambiguous:
            return ErrorKind::main_unit_ambiguous;
        case wizard::LoginFailure::no_main_unit:
            return ErrorKind::no_main_unit;
        case wizard::LoginFailure::not_owner:
            return ErrorKind::not_owner;
        case wizard::LoginFailure::refused:
            return ErrorKind::login_refused;
        case wizard::LoginFailure::host_key:
            return ErrorKind::host_key_changed;
        case wizard::LoginFailure::not_accepted:
            return ErrorKind::not_accepted;
        case wizard::LoginFailure::unsafe_store:
            return ErrorKind::unsafe_store;
        case wizard::LoginFailure::unreachable:
        case wizard::LoginFailure::none:
            break;
    }
    return ErrorKind::main_unit_unreachable;
}

// The report's error for a login that did not succeed (never asked for one that did).
RunError login_error(const wizard::LoginAttempt& login, const QString& email,
                     const QString& where) {
    const ErrorKind kind = error_kind_of(login.reason);
    switch (login.reason) {
        case wizard::LoginFailure::ambiguous: {
            QStringList claimants;
            for (int i = 0; i < login.claimants.size(); ++i) {
                const QString fingerprint = login.claimant_fingerprints.value(i);
                claimants << QStringLiteral("%1 (%2)").arg(
                    endpoint_text(login.claimants[i]),
                    fingerprint.isEmpty() ? QStringLiteral("no key shown") : fingerprint);
            }
            return {kind,
                    QStringLiteral(
                        "More than one main unit claims the account %1: %2. One of them may be "
                        "posing as the main unit, so no session was opened and no password was "
                        "sent. Unplug the devices you do not know, or compare each host key with "
                        "the one on the main unit's label if it has one, then try again.")
                        .arg(email, claimants.join(QStringLiteral(", ")))};
        }
        case wizard::LoginFailure::no_main_unit:
            return {kind, QStringLiteral("No main unit answered. Make sure this computer is "
                                         "connected to the mesh's network.")};
        case wizard::LoginFailure::not_owner:
            return {kind,
                    QStringLiteral(
                        "The account %1 is not the owner of this mesh: only the owner's account "
                        "can update it (the main unit %2 names another owner; no password was "
                        "sent to it).")
                        .arg(email, where)};
        default:
            return {kind, session_failure_text(login, where, email)};
    }
}

// Finds the main unit (the one the e-mail owns, when several answer) and proves the account on
// it by the core's login. False (with the record's error) when the run cannot go on.
bool log_in(const UpdateSettings& settings, wizard::GlobalVars& state, ProgressDisplay& display,
            RunRecord& record) {
    // Every wait says what it waits for and how long it may take.
    display.message(QStringLiteral("Looking for the main unit (each discovery round waits up to "
                                   "%1 s for answers)...")
                        .arg(settings.discovery.silence_seconds));
    wizard::LoginDiscovery discovery;
    discovery.starts = [&](bool repeat) {
        stop_if_interrupted();
        display.step(
            repeat
                ? QStringLiteral("discovery: no main unit yet; asking again")
                : QStringLiteral("discovery: find-master mode, preferring the e-mail's main unit"));
    };
    discovery.ended = [&](const qrxv2::DiscoveryReport& report) {
        note_discovery(report, display, record);
        stop_if_interrupted();
        if (!report.units.isEmpty())
            display.message(
                QStringLiteral("Proving the account on the main unit (%1 of up to %2 s)...")
                    .arg(counted(settings.retries + 1, "session attempt", "session attempts"))
                    .arg(wizard::LOGIN_TIMEOUT_SECONDS));
    };
    wizard::LoginSteps steps;
    steps.console = [&](const QString& line) { display.step(QStringLiteral("login: ") + line); };
    steps.retry = {settings.retries, settings.retry_pause};
    steps.stopped = interrupted;
    steps.accept_new_main_unit = [&](const wizard::TrustRequest& request) {
        if (settings.accept_new_units) {
            display.message(
                QStringLiteral("Accepted the new main unit %1 (--accept-new-units), host key %2")
                    .arg(endpoint_text(request.units.first().unit),
                         request.units.first().fingerprint));
            return true;
        }
        return settings.ask_new_main_unit && settings.ask_new_main_unit(request);
    };
    wizard::LoginAttempt login = wizard::find_and_attempt_login(
        state, settings.email, settings.password, steps, settings.discovery, discovery);
    // A mistyped password is asked again on the terminal, as sudo does: three tries in all. The
    // main unit found stays the one asked.
    for (int tries = 1; login.reason == wizard::LoginFailure::refused &&
                        settings.ask_password_again && tries < MAX_PASSWORD_TRIES;
         ++tries) {
        const std::optional<QString> again = settings.ask_password_again();
        stop_if_interrupted();
        if (!again)
            break;
        login = wizard::attempt_login(state, settings.email, *again, steps);
    }
    stop_if_interrupted();
    const QString where = login.main_unit ? endpoint_text(*login.main_unit) : QString();
    for (const QString& line : wizard::login_outcome_lines(login.outcome))
        display.step(QStringLiteral("login: ") + line);

    for (const qrxv2::UnitInfo& unit : login.ignored)
        display.message(QStringLiteral("Ignored %1: it claims the account, but does not show the "
                                       "host key recorded for its main unit.")
                            .arg(endpoint_text(unit)));
    if (login.outcome == wizard::LoginOutcome::success) {
        display.message(QStringLiteral("Logged in to the main unit %1.").arg(where));
        return true;
    }
    if (login.outcome == wizard::LoginOutcome::login_failed ||
        login.outcome == wizard::LoginOutcome::main_unit_unreachable)
        display.step(
            QStringLiteral("login: %1, the last failed: %2")
                .arg(counted(login.session_attempts, "session attempt", "session attempts"),
                     login.failure_text));
    const RunError error = login_error(login, settings.email, where);
    display.message(error.message);
    record.fail(error.kind, error.message);
    return false;
}

// Every unit, as the scan page finds them: the core's scan step (collect mode, the replies
// adopted, the plan and its count). A collect run that could not be made fails the command.
wizard::ScanStep scan_units(wizard::GlobalVars& state, const wizard::DiscoverySettings& discovery,
                            ProgressDisplay& display, RunRecord& record) {
    display.step(QStringLiteral("scan: asking every unit (collect mode, %1 s of silence ends it)")
                     .arg(discovery.silence_seconds));
    wizard::ScanStep scan = wizard::scan_units(state, discovery);
    if (scan.failure)
        std::rethrow_exception(scan.failure);
    note_discovery(scan.collection.report, display, record);
    return scan;
}

// Waits for the reboots of the updated units, within --wait-reboot, and notes them. True when
// every one came back in time.
bool wait_for_reboots(const UpdateSettings& settings, wizard::RebootWatch& watch,
                      const std::vector<std::pair<size_t, int>>& watched,
                      const std::vector<int>& lines, ProgressDisplay& display, RunRecord& record) {
    display.message(QStringLiteral("Waiting up to %1 s for the updated units to reboot...")
                        .arg(settings.wait_reboot_seconds));
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(qint64(settings.wait_reboot_seconds * 1000));
    while (!interrupted() && Clock::now() < deadline &&
           !watch.wait_until(std::min(deadline, Clock::now() + WATCH_SLICE))) {
    }
    stop_if_interrupted();
    bool all_back = true;
    for (const auto& [index, number] : watched) {
        const std::optional<double> back = watch.back_after(number);
        all_back = all_back && back.has_value();
        record.change_unit(index, [&](UnitReport& r) {
            r.back_after_seconds = back;
            r.outcome = outcome_of(watch.outcome(number));
        });
        display.state(lines[index],
                      back ? QStringLiteral("updated, back after %1 s").arg(*back, 0, 'f', 1)
                           : QStringLiteral("updated, but not back in time"));
    }
    return all_back;
}

// The plan, as the question before the update shows it: the satellites, which start together
// (up to --parallel at once), then the main unit once they are done; then the image's name, size
// and CRC-32.
void show_plan(const std::vector<UnitReport>& units, const std::vector<size_t>& order,
               const ImageReport& image, int parallel, const QList<wizard::NewUnit>& new_units,
               ProgressDisplay& display) {
    std::vector<const UnitReport*> satellites;
    const UnitReport* main_unit = nullptr;
    for (const size_t index : order) {
        if (units[index].role == qrxv2::qsn::ROLE_MAIN_UNIT)
            main_unit = &units[index];
        else
            satellites.push_back(&units[index]);
    }
    const auto unit_line = [&](const UnitReport& r) {
        display.message(QStringLiteral("    %1  %2  %3 %4")
                            .arg(endpoint_text(r.unit), role_words(r.role), r.unit.device_model,
                                 r.unit.hardware_version));
        for (const wizard::NewUnit& n : new_units)
            if (n.unit == r.unit)
                display.message(QStringLiteral("      NEW: host key %1").arg(n.fingerprint));
    };
    display.message(QStringLiteral("The plan:"));
    if (satellites.size() > 1)
        display.message(parallel > 0 && size_t(parallel) < satellites.size()
                            ? QStringLiteral("  first, together (%1 at once):").arg(parallel)
                            : QStringLiteral("  first, together:"));
    else if (!satellites.empty() && main_unit)
        display.message(QStringLiteral("  first:"));
    for (const UnitReport* r : satellites) unit_line(*r);
    if (main_unit) {
        if (!satellites.empty())
            display.message(QStringLiteral("  then, once every satellite is updated:"));
        unit_line(*main_unit);
    }
    if (!new_units.isEmpty())
        display.message(QStringLiteral("  NEW: not in this account's roster; yes accepts them."));
    const QString crc = qrxv2::crc32_text(image.crc32.value_or(0));
    display.message(QStringLiteral("  image: %1, %2 bytes, CRC-32 %3")
                        .arg(QFileInfo(image.path).fileName())
                        .arg(image.size.value_or(0))
                        .arg(crc));
}

// An upload that found the image changed makes the run's error: it names the image and the
// units that did not take it.
void note_image_changed(const std::vector<wizard::UnitRun>& units, const QString& path,
                        ProgressDisplay& display, RunRecord& record) {
    const std::optional<wizard::ImageChangedFinding> finding = wizard::image_changed_in(units);
    if (!finding)
        return;
    QStringList found;
    QStringList not_taken;
    for (const qrxv2::UnitInfo& unit : finding->found) found << endpoint_text(unit);
    for (const qrxv2::UnitInfo& unit : finding->not_updated) not_taken << endpoint_text(unit);
    const QString text =
        QStringLiteral(
            "IMAGE %1 changed on disk during the run (found by the upload to %2): that upload "
            "stopped before its last chunk, and no further upload started. Not updated: %3.")
            .arg(path, found.join(QStringLiteral(", ")), not_taken.join(QStringLiteral(", ")));
    display.message(text);
    record.fail(ErrorKind::image_changed, text);
}

}  // namespace

RunRecord::RunRecord(const QString& command) {
    report_.command = command;
    report_.started = QDateTime::currentDateTimeUtc();
}

void RunRecord::set_image(const ImageReport& image) {
    std::lock_guard lock(mutex_);
    report_.image = image;
}

void RunRecord::set_units(std::vector<UnitReport> units) {
    std::lock_guard lock(mutex_);
    report_.units = std::move(units);
}

void RunRecord::set_dry_run(bool dry_run) {
    std::lock_guard lock(mutex_);
    report_.dry_run = dry_run;
}

QList<qrxv2::SkippedDatagram> RunRecord::add_discovery(const qrxv2::DiscoveryReport& discovery) {
    QList<qrxv2::SkippedDatagram> first_met;
    std::lock_guard lock(mutex_);
    DiscoverySummary& d = report_.discovery;
    d.queries_sent = d.queries_sent.value_or(0) + discovery.queries_sent;
    for (const QString& name : discovery.interfaces)
        if (!d.interfaces.contains(name))
            d.interfaces << name;
    for (const qrxv2::SkippedDatagram& skipped : discovery.skipped) {
        auto same = std::find_if(d.skipped.begin(), d.skipped.end(), [&](const auto& s) {
            return s.sender == skipped.sender && s.reason == skipped.reason;
        });
        if (same != d.skipped.end()) {
            same->count += skipped.count;
        } else {
            d.skipped << skipped;
            first_met << skipped;
        }
    }
    return first_met;
}

void RunRecord::fail(ErrorKind kind, const QString& message) {
    std::lock_guard lock(mutex_);
    report_.error = RunError{kind, message};
}

void RunRecord::set_exit_code(int exit_code) {
    std::lock_guard lock(mutex_);
    exit_code_ = exit_code;
}

// Called once the units' outcomes are filled in although some uploads have not ended; it says that
// the record needs nothing more from them.
void RunRecord::settle() {
    std::lock_guard lock(mutex_);
    settled_ = true;
}

bool RunRecord::settled() const {
    std::lock_guard lock(mutex_);
    return settled_;
}

void RunRecord::set_ends_by_deadline(bool on) {
    std::lock_guard lock(mutex_);
    ends_by_deadline_ = on;
}

bool RunRecord::ends_by_deadline() const {
    std::lock_guard lock(mutex_);
    return ends_by_deadline_;
}

Report RunRecord::report() const {
    std::lock_guard lock(mutex_);
    Report out = report_;
    out.ended = QDateTime::currentDateTimeUtc();
    return out;
}

int RunRecord::exit_code() const {
    std::lock_guard lock(mutex_);
    return report_.error ? exit_code_of(report_.error->kind) : exit_code_;
}

void run_scan(const wizard::DiscoverySettings& discovery, ProgressDisplay& display,
              RunRecord& record, const QString& owner) {
    wizard::GlobalVars state;
    const wizard::ScanStep scan = scan_units(state, discovery, display, record);
    std::vector<UnitReport> units = units_of(state, scan.plan, {&scan.collection.report});
    if (!owner.isEmpty() && !units.empty()) {
        std::vector<qrxv2::UnitInfo> found;
        for (const UnitReport& u : units) found.push_back(u.unit);
        const std::vector<wizard::KeyCheck> checks = wizard::check_keys(owner, found);
        for (size_t i = 0; i < units.size(); ++i) {
            KeyReport key{checks[i].fingerprint, checks[i].known.has_value(), {}, {}};
            if (checks[i].key.isEmpty()) {
                key.error = wizard::key_exchange_failure(checks[i]);
                key.error_kind =
                    QString::fromLatin1(qrxv2::error_kind_name(qrxv2::ErrorKind::connection));
            }
            units[i].key = key;
        }
    }
    const bool none = units.empty();
    record.set_units(std::move(units));
    stop_if_interrupted();
    if (none) {
        display.message(QStringLiteral("no unit answered"));
        record.fail(ErrorKind::no_main_unit, QStringLiteral("no unit answered"));
    }
}

namespace {

// The image every upload of the run reads, and what the report says of it.
struct TakenImage {
    wizard::TakenRunImage core;
    std::shared_ptr<const wizard::RunImage> source;
    ImageReport report;
};

// The run's image, taken once (or as main took it), with its size, CRC-32 and SHA-256 in the
// record; nothing (and the record's error) when it cannot be read.
std::optional<TakenImage> read_image(const UpdateSettings& settings, RunRecord& record) {
    TakenImage taken;
    taken.report.path = QFileInfo(settings.image).absoluteFilePath();
    record.set_image(taken.report);
    try {
        taken.core =
            settings.taken_image
                ? *settings.taken_image
                : wizard::take_run_image(image_wish(settings.image, true, settings.sha256));
    } catch (const wizard::ImageUnreadableError& e) {
        record.fail(ErrorKind::image_unreadable, QString::fromUtf8(e.what()));
        return std::nullopt;
    }
    taken.source = taken.core.image;
    taken.report.size = taken.source->size();
    taken.report.crc32 = taken.source->crc32();
    taken.report.sha256 = taken.source->sha256();
    record.set_image(taken.report);
    return taken;
}

// The published checksum, before anything is sent to the mesh: --sha256, and IMAGE.sha256 when
// there is one. False (and the record's error) when the image is not the published one.
bool published_checksum_holds(const TakenImage& image, ProgressDisplay& display,
                              RunRecord& record) {
    if (!image.core.checksum_problem)
        return true;
    const QString text = QString::fromUtf8(image.core.checksum_problem->what());
    display.message(text);
    record.fail(ErrorKind::image_checksum_mismatch, text);
    return false;
}

// The scan's units in the report, and where the run's units are among them.
struct PlannedRun {
    wizard::UpdatePlan plan;
    std::vector<UnitReport> units;     // as the report starts them
    std::vector<size_t> report_index;  // by the run's unit index
    int counted = 0;
};

PlannedRun plan_run(const wizard::GlobalVars& state, const wizard::ScanStep& scan,
                    const wizard::UpdatePlan& plan, const UpdateSettings& settings,
                    RunRecord& record) {
    PlannedRun p;
    p.counted = plan.count();
    p.plan = plan;
    std::vector<UnitReport> units = units_of(state, scan.plan, {&scan.collection.report});

    // Each of the run's units (in the core's run order, which is the report's start order) has
    // its report's line.
    const auto index_of = [&](const wizard::RunSlot& slot) {
        for (size_t i = 0; i < units.size(); ++i)
            if (units[i].unit == slot.unit &&
                (units[i].role == qrxv2::qsn::ROLE_MAIN_UNIT) == slot.main_unit &&
                units[i].updatable)
                return i;
        throw InternalError("a planned unit is missing from the report");
    };
    for (const wizard::RunSlot& slot : wizard::run_order(p.plan))
        p.report_index.push_back(index_of(slot));
    for (size_t k = 0; k < p.report_index.size(); ++k) {
        units[p.report_index[k]].order = int(k) + 1;
        if (settings.dry_run)
            units[p.report_index[k]].outcome = Outcome::planned;
    }
    p.units = units;
    record.set_units(std::move(units));
    return p;
}

// Whether the uploads go ahead: something to update, no dry run, and a yes when one is asked for.
bool goes_ahead(const UpdateSettings& settings, const PlannedRun& p, const ImageReport& image,
                const QList<wizard::NewUnit>& new_units, ProgressDisplay& display,
                RunRecord& record) {
    if (p.counted == 0) {
        display.message(QStringLiteral(
            "No unit of the supported model and hardware versions was found: nothing to update."));
        record.set_exit_code(EXIT_NOTHING_TO_UPDATE);
        return false;
    }
    if (settings.dry_run) {
        display.message(QStringLiteral("Dry run: %1 would be updated; nothing was sent.")
                            .arg(counted(p.counted, "unit", "units")));
        record.set_exit_code(EXIT_ALL_UPDATED);
        return false;
    }
    display.message(QStringLiteral("%1 to update.").arg(counted(p.counted, "unit", "units")));
    if (settings.confirm) {
        show_plan(p.units, p.report_index, image, settings.parallel, new_units, display);
        const bool yes = settings.confirm(p.counted);
        stop_if_interrupted();
        if (!yes) {
            display.message(QStringLiteral("Not confirmed: nothing was sent."));
            record.set_exit_code(EXIT_ALL_UPDATED);
            return false;
        }
    }
    return true;
}

// The plan's units beside the account's roster (a roster that others could write fails the run
// before any password); each new one is named.
wizard::RosterCheckResult check_roster(const wizard::GlobalVars& state,
                                       const wizard::UpdatePlan& plan, ProgressDisplay& display) {
    display.step(QStringLiteral("roster: each unit's host key, by a key exchange (no password)"));
    const std::optional<qrxv2::UnitInfo> main_unit = state.fap_info();
    wizard::RosterCheckResult check;
    try {
        check = wizard::check_against_roster(state.owner(), main_unit.value_or(qrxv2::UnitInfo{}),
                                             plan);
    } catch (const qrxv2::compat::UnsafeStoreError& e) {
        throw Failure(ErrorKind::unsafe_store, e.what());
    }
    // Two short lines each: the key alone is 50 characters, and a line fits a terminal.
    for (const wizard::NewUnit& unit : check.new_units) {
        display.message(
            QStringLiteral("New unit, not in this account's roster: %1 (%2 %3)")
                .arg(endpoint_text(unit.unit), unit.unit.device_model, unit.unit.hardware_version));
        display.message(QStringLiteral("  host key %1").arg(unit.fingerprint));
    }
    return check;
}

void note_accepted(const wizard::TrustStep& trust, ProgressDisplay& display) {
    for (const wizard::NewUnit& unit : trust.accepted)
        display.message(QStringLiteral("Accepted into this account's roster: %1")
                            .arg(endpoint_text(unit.unit)));
}

// The units that nobody accepted: each has its outcome, and a line that says how to accept it.
void mark_not_accepted(const QList<wizard::NewUnit>& units, const QString& email, PlannedRun& p,
                       RunRecord& record) {
    for (const wizard::NewUnit& unit : units) {
        for (size_t i = 0; i < p.units.size(); ++i) {
            if (!(p.units[i].unit == unit.unit) || p.units[i].role == qrxv2::qsn::ROLE_MAIN_UNIT)
                continue;
            p.units[i].outcome = Outcome::not_accepted;
            record.change_unit(i, [&](UnitReport& r) {
                r.updatable = true;
                r.outcome = Outcome::not_accepted;
                r.error_kind = QStringLiteral("not_accepted");
                r.error = QStringLiteral(
                              "its host key %1 is not in this account's roster, and nobody "
                              "accepted it: it got no password (accept it with "
                              "--accept-new-units, on a terminal, or with: sarn-k7-update "
                              "accept --email %2)")
                              .arg(unit.fingerprint, shell_word(email));
            });
        }
    }
}

// How the uploads ended: each of the run's units, and whether every updated unit watched came
// back from its reboot.
struct UploadsEnded {
    std::vector<wizard::UnitRun> units;
    bool all_back = true;
};

// Runs the core's update run to its end, or until an interrupt cuts it (by the interrupt's
// deadline), and keeps each unit's report from how the run says it ended. When an upload is still
// running at the deadline the record is settled: the process ends without it.
std::vector<wizard::UnitRun> run_to_end(wizard::UpdateRun& run, const std::vector<size_t>& index,
                                        RunRecord& record) {
    record.set_ends_by_deadline(true);
    run.start();
    while (!run.wait_for(RUN_POLL) && !interrupted()) {
    }
    std::vector<wizard::UnitRun> ended = run.units();
    if (const auto deadline = interrupt_deadline(); deadline && !run.ended())
        ended = run.interrupt_and_wait(std::max(
            std::chrono::milliseconds(0),
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now())));
    bool left_running = false;
    for (size_t k = 0; k < ended.size(); ++k) {
        record.change_unit(index[k], [&](UnitReport& r) { fill(r, ended[k]); });
        left_running = left_running || ended[k].still_running;
    }
    if (left_running)
        record.settle();
    record.set_ends_by_deadline(false);
    return ended;
}

// Runs the uploads of the plan and keeps each unit's report; the updated units' reboots are then
// watched, with --wait-reboot.
UploadsEnded upload(const UpdateSettings& settings, const wizard::GlobalVars& state,
                    const PlannedRun& p, const TakenImage& image, ProgressDisplay& display,
                    RunRecord& record) {
    std::optional<wizard::RebootWatch> watch;
    if (settings.wait_reboot_seconds > 0)
        watch.emplace(settings.discovery.port, settings.discovery.interfaces);

    // The display's lines in report order, the main unit first.
    std::vector<int> lines(p.units.size(), -1);
    for (size_t i = 0; i < p.units.size(); ++i)
        if (p.units[i].updatable && p.units[i].outcome != Outcome::not_accepted)
            lines[i] =
                display.add_unit(p.units[i].unit, p.units[i].role, QStringLiteral("waiting"));
    std::vector<int> run_lines;
    for (const size_t index : p.report_index) run_lines.push_back(lines[index]);
    display.plan_bytes(image.report.size.value_or(0) * qint64(p.report_index.size()));

    wizard::UploadRequest request;
    request.user = state.user();
    request.password = state.password();
    // No password to a unit whose key is not in the account's roster.
    request.roster_check.owner = state.owner();
    request.image = image.source;
    wizard::UpdateRunOptions options;
    options.retry = {settings.retries, settings.retry_pause};
    options.max_at_once = settings.parallel;
    auto observer =
        std::make_shared<RunObserver>(display, record, p.report_index, run_lines,
                                      image.report.size.value_or(0), watch ? &*watch : nullptr);
    wizard::UpdateRun run(p.plan, request, options, observer);
    UploadsEnded ended;
    ended.units = run_to_end(run, p.report_index, record);
    stop_if_interrupted();

    const auto watched = observer->watched();
    if (watch && !watched.empty())
        ended.all_back = wait_for_reboots(settings, *watch, watched, lines, display, record);
    return ended;
}

}  // namespace

wizard::RunImageWish image_wish(const QString& path, bool force, const QString& sha256) {
    wizard::RunImageWish wish{path, force};
    if (!sha256.isEmpty())
        wish.given = wizard::PublishedChecksum{sha256, QStringLiteral("--sha256")};
    return wish;
}

void run_update(const UpdateSettings& settings, ProgressDisplay& display, RunRecord& record) {
    record.set_dry_run(settings.dry_run);
    const std::optional<TakenImage> image = read_image(settings, record);
    if (!image || !published_checksum_holds(*image, display, record))
        return;

    wizard::GlobalVars state;
    stop_if_interrupted();
    if (!log_in(settings, state, display, record))
        return;

    display.message(QStringLiteral("Scanning for units..."));
    const wizard::ScanStep scan = scan_units(state, settings.discovery, display, record);
    // Which units are new to the account's roster: their key exchanges, no password.
    wizard::RosterCheckResult check = check_roster(state, scan.plan, display);
    wizard::TrustStep trust{scan.plan, {}, {}};
    // --accept-new-units: accepted before the plan is shown (a dry run records nothing).
    if (settings.accept_new_units && !settings.dry_run && !check.new_units.isEmpty()) {
        trust = wizard::apply_trust_answer(state.owner(), scan.plan, check, true);
        note_accepted(trust, display);
        check.new_units = trust.refused;
    }
    PlannedRun planned = plan_run(state, scan, trust.plan, settings, record);
    if (settings.dry_run && !settings.accept_new_units)
        mark_not_accepted(check.new_units, settings.email, planned, record);
    stop_if_interrupted();
    if (!goes_ahead(settings, planned, image->report, check.new_units, display, record))
        return;
    // A yes to the terminal's question covers the units its plan marked new; without one,
    // nobody accepted them.
    if (!check.new_units.isEmpty()) {
        trust =
            wizard::apply_trust_answer(state.owner(), trust.plan, check, bool(settings.confirm));
        note_accepted(trust, display);
    }
    if (!trust.refused.isEmpty()) {
        planned = plan_run(state, scan, trust.plan, settings, record);
        mark_not_accepted(trust.refused, settings.email, planned, record);
        if (planned.counted == 0) {
            display.message(QStringLiteral("No unit is left to update: nothing was sent."));
            record.set_exit_code(EXIT_NOT_ALL_UPDATED);
            return;
        }
    }
    const UploadsEnded ended = upload(settings, state, planned, *image, display, record);

    stop_if_interrupted();
    const bool all = wizard::all_updated(wizard::with_not_accepted(
                         wizard::planned_units_of(ended.units), trust.refused)) &&
                     ended.all_back;
    record.set_exit_code(all ? EXIT_ALL_UPDATED : EXIT_NOT_ALL_UPDATED);
    note_image_changed(ended.units, image->source->path(), display, record);
}

}  // namespace cli
