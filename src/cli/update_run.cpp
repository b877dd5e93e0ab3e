#include "update_run.h"

#include "exit_codes.h"
#include "reboot_watch.h"
#include "terminal.h"

#include "qrx_tools/qrxv2/proto/common/crc32.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/qsn/packet.h"
#include "wizard/discovery_runs.h"
#include "wizard/firmware_upload.h"
#include "wizard/global_vars.h"
#include "wizard/login.h"
#include "wizard/scan_rules.h"
#include "wizard/update_plan.h"

#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <thread>

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

// The login window's bound for the session that proves the account.
constexpr double LOGIN_TIMEOUT_SECONDS = 2;
// The reboot watch looks at the interrupt this often.
constexpr auto WATCH_SLICE = std::chrono::milliseconds(100);

bool interrupted() {
    return interrupt_exit_code() != 0;
}

// A refused password or a changed host key will be the same on the next attempt.
bool passing(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const qrxv2::compat::LoginRefusedError&) {
        return false;
    } catch (const qrxv2::compat::HostKeyError&) {
        return false;
    } catch (...) {
        return true;
    }
}

QString text_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString endpoint_text(const qrxv2::UnitInfo& unit) {
    return QStringLiteral("%1:%2").arg(wizard::address_of(unit)).arg(unit.qrx_port);
}

UnitReport report_of(const qrxv2::UnitInfo& unit, const QString& role, bool updatable) {
    UnitReport r;
    r.unit = unit;
    r.role = role;
    r.updatable = updatable;
    r.outcome = updatable ? Outcome::not_started : Outcome::not_updatable;
    return r;
}

// Every unit the state knows after a scan, the main unit first, each marked updatable when the
// plan gives it an upload.
std::vector<UnitReport> units_of(const wizard::GlobalVars& state, const wizard::UpdatePlan& plan) {
    std::vector<UnitReport> units;
    if (const auto main_unit = state.fap_info())
        units.push_back(
            report_of(*main_unit, qrxv2::qsn::ROLE_MAIN_UNIT, plan.main_unit.has_value()));
    for (const qrxv2::UnitInfo& satellite : state.re_info()) {
        bool planned = false;
        for (const qrxv2::UnitInfo& s : plan.satellites) planned = planned || s == satellite;
        units.push_back(report_of(satellite, qrxv2::qsn::ROLE_SATELLITE, planned));
    }
    return units;
}

// Collects and adopts the replies. A malformed datagram ends a scan early, as it ends the
// wizard's; what came before it still counts, and the text says what happened.
QString scan_into(wizard::GlobalVars& state, double silence_seconds) {
    QString ended_early;
    try {
        wizard::collect_units(state, std::nullopt, silence_seconds);
    } catch (const qrxv2::compat::TimeoutError&) {
        // The network fell silent: the normal end of a scan.
    } catch (const std::exception& e) {
        ended_early = QString::fromUtf8(e.what());
    }
    wizard::adopt_stored_replies(state);
    return ended_early;
}

void stop_if_interrupted() {
    if (interrupted())
        throw InterruptedError("interrupted");
}

class Uploads {
public:
    Uploads(const UpdateSettings& settings, const wizard::GlobalVars& state,
            ProgressDisplay& display, RunRecord& record, RebootWatch* watch)
        : settings_(settings), state_(state), display_(display), record_(record), watch_(watch) {}

    // Uploads to one unit, with its retries; fills its report.
    void upload(size_t index, const qrxv2::UnitInfo& unit, int line) {
        if (interrupted())
            return;  // stays not_started
        const auto started = Clock::now();
        Outcome outcome = Outcome::failed;
        record_.set_running(index, true);
        for (int attempt = 1; attempt <= settings_.retries + 1; ++attempt) {
            const qint64 size = QFileInfo(settings_.image).size();
            display_.attempt_started(line, attempt, size);
            display_.step(line, QStringLiteral("opening a session (SSH, association, token)"));
            std::atomic<qint64> sent{0};
            std::atomic<bool> opened{false};
            wizard::UploadRequest request;
            request.ip = unit.ip.value_or(QString());
            request.qrx_port = unit.qrx_port;
            request.user = state_.user();
            request.password = state_.password();
            request.firmware_path = settings_.image;
            request.progress = [&](qint64 bytes, qint64 total) {
                // An interrupt cuts the upload here: the session closes as the error unwinds it.
                stop_if_interrupted();
                if (!opened.exchange(true))
                    display_.step(line, QStringLiteral("session open, pushing the image"));
                sent = bytes;
                display_.pushed(line, bytes, total);
            };
            const wizard::UploadResult result = wizard::upload_firmware(request);
            record_.change_unit(index, [&](UnitReport& r) {
                r.attempts = attempt;
                r.bytes_sent = sent;
                r.seconds = std::chrono::duration<double>(Clock::now() - started).count();
                if (result.finished) {
                    r.error.clear();
                    r.reply = result.reply;
                    r.error_code = result.error_code;
                } else {
                    r.error = result.error;
                }
            });
            if (result.finished) {
                display_.step(line, QStringLiteral("reply: ") + result.reply_text);
                outcome = result.refused() ? Outcome::refused : Outcome::updated;
                break;
            }
            if (interrupted()) {
                outcome = Outcome::interrupted;
                break;
            }
            const bool retry = attempt <= settings_.retries && passing(result.failure);
            display_.attempt_failed(line, attempt, result.error, retry);
            if (!retry)
                break;
            std::this_thread::sleep_for(settings_.retry_pause);
            if (interrupted()) {
                outcome = Outcome::interrupted;
                break;
            }
        }
        const auto ended = Clock::now();
        record_.change_unit(index, [&](UnitReport& r) { r.outcome = outcome; });
        record_.set_running(index, false);
        switch (outcome) {
            case Outcome::updated:
                display_.finished(line, outcome, QStringLiteral("updated"));
                if (watch_)
                    watch_reboot(index, unit, ended);
                break;
            case Outcome::refused:
                display_.finished(
                    line, outcome,
                    QStringLiteral("refused the image (error_code %1)").arg(result_code(index)));
                break;
            case Outcome::interrupted:
                display_.finished(line, outcome, QStringLiteral("interrupted"));
                break;
            default:
                display_.finished(line, outcome, QStringLiteral("failed"));
        }
    }

    // The updated units whose reboot is watched, with their number in the watch. Read once
    // every upload has ended.
    std::vector<std::pair<size_t, int>> watched;

private:
    qint64 result_code(size_t index) {
        qint64 code = 0;
        record_.change_unit(index, [&](UnitReport& r) { code = r.error_code.value_or(0); });
        return code;
    }

    void watch_reboot(size_t index, const qrxv2::UnitInfo& unit, Clock::time_point ended) {
        const int number = watch_->watch(unit.ip.value_or(QString()), unit.qrx_port, ended);
        std::lock_guard lock(watched_mutex_);
        watched.emplace_back(index, number);
    }

    const UpdateSettings& settings_;
    const wizard::GlobalVars& state_;
    ProgressDisplay& display_;
    RunRecord& record_;
    RebootWatch* watch_;
    std::mutex watched_mutex_;
};

// Proves the account on the main unit, as the login window does; a connection that fails for a
// passing reason gets the retries an upload gets. False (with the record's error) when refused.
bool log_in(const UpdateSettings& settings, const qrxv2::UnitInfo& main_unit,
            wizard::GlobalVars& state, ProgressDisplay& display, RunRecord& record) {
    const QString ssh_user = wizard::ssh_user_of(settings.email);
    const QString where = endpoint_text(main_unit);
    std::exception_ptr failure;
    for (int attempt = 1; attempt <= settings.retries + 1; ++attempt) {
        stop_if_interrupted();
        display.step(QStringLiteral("login: opening a session to the main unit %1 (attempt %2)")
                         .arg(where)
                         .arg(attempt));
        failure = wizard::open_login_session(main_unit, ssh_user, settings.password,
                                             LOGIN_TIMEOUT_SECONDS);
        if (!failure || !passing(failure))
            break;
        display.step(
            QStringLiteral("login: attempt %1 failed: %2").arg(attempt).arg(text_of(failure)));
        if (attempt <= settings.retries)
            std::this_thread::sleep_for(settings.retry_pause);
    }
    stop_if_interrupted();
    const wizard::LoginOutcome login =
        wizard::judge_login(true, !failure, settings.email, state.owner());
    switch (login) {
        case wizard::LoginOutcome::success:
            state.set_account(ssh_user, settings.password);
            display.message(QStringLiteral("Logged in to the main unit %1.").arg(where));
            return true;
        case wizard::LoginOutcome::fap_not_found:
            record.fail(ErrorKind::no_main_unit, QStringLiteral("no main unit answered"),
                        EXIT_NO_MAIN_UNIT);
            return false;
        case wizard::LoginOutcome::not_owner: {
            const QString text = QStringLiteral(
                                     "The account %1 is not the owner of this mesh: only the "
                                     "owner's account can update it.")
                                     .arg(settings.email);
            display.message(text);
            record.fail(ErrorKind::not_owner, text, EXIT_ACCOUNT_NOT_PROVEN);
            return false;
        }
        case wizard::LoginOutcome::login_failed:
            break;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const qrxv2::compat::HostKeyError& e) {
        const QString text = QStringLiteral(
                                 "The main unit %1 shows another host key than the one recorded "
                                 "for it (%2). If the unit was replaced or reset, forget its old "
                                 "key with: sarn-k7-update forget %1")
                                 .arg(where, QString::fromUtf8(e.what()));
        display.message(text);
        record.fail(ErrorKind::host_key_changed, text, EXIT_ACCOUNT_NOT_PROVEN);
    } catch (const qrxv2::compat::LoginRefusedError&) {
        const QString text =
            QStringLiteral("The main unit %1 refused the e-mail address or password.").arg(where);
        display.message(text);
        record.fail(ErrorKind::login_refused, text, EXIT_ACCOUNT_NOT_PROVEN);
    } catch (const std::exception& e) {
        const QString text = QStringLiteral(
                                 "The main unit %1 answered the discovery but could not be "
                                 "reached (%2 attempt(s)): %3")
                                 .arg(where)
                                 .arg(settings.retries + 1)
                                 .arg(QString::fromUtf8(e.what()));
        display.message(text);
        record.fail(ErrorKind::main_unit_unreachable, text, EXIT_MAIN_UNIT_UNREACHABLE);
    }
    return false;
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
    running_.assign(units.size(), false);
    report_.units = std::move(units);
}

void RunRecord::set_running(size_t index, bool running) {
    std::lock_guard lock(mutex_);
    running_.at(index) = running;
}

void RunRecord::set_dry_run(bool dry_run) {
    std::lock_guard lock(mutex_);
    report_.dry_run = dry_run;
}

void RunRecord::fail(ErrorKind kind, const QString& message, int exit_code) {
    std::lock_guard lock(mutex_);
    report_.error = RunError{kind, message};
    exit_code_ = exit_code;
}

void RunRecord::set_exit_code(int exit_code) {
    std::lock_guard lock(mutex_);
    exit_code_ = exit_code;
}

Report RunRecord::report(bool cut) const {
    std::lock_guard lock(mutex_);
    Report out = report_;
    out.ended = QDateTime::currentDateTimeUtc();
    if (cut) {
        for (size_t i = 0; i < out.units.size(); ++i)
            if (running_[i])
                out.units[i].outcome = Outcome::interrupted;
    }
    return out;
}

int RunRecord::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

void run_scan(double silence_seconds, ProgressDisplay& display, RunRecord& record) {
    wizard::GlobalVars state;
    display.step(QStringLiteral("scan: asking every unit (collect mode, %1 s of silence ends it)")
                     .arg(silence_seconds));
    const QString ended_early = scan_into(state, silence_seconds);
    if (!ended_early.isEmpty())
        display.message(QStringLiteral("the scan ended early on a bad reply: ") + ended_early);
    std::vector<UnitReport> units = units_of(state, wizard::plan_update(state));
    const bool none = units.empty();
    record.set_units(std::move(units));
    stop_if_interrupted();
    if (none) {
        display.message(QStringLiteral("no unit answered"));
        record.fail(ErrorKind::no_main_unit, QStringLiteral("no unit answered"), EXIT_NO_MAIN_UNIT);
    }
}

void run_update(const UpdateSettings& settings, ProgressDisplay& display, RunRecord& record) {
    record.set_dry_run(settings.dry_run);
    ImageReport image;
    image.path = QFileInfo(settings.image).absoluteFilePath();
    record.set_image(image);
    QFile file(settings.image);
    if (!file.open(QIODevice::ReadOnly)) {
        record.fail(
            ErrorKind::image_unreadable,
            QStringLiteral("IMAGE %1 cannot be read: %2").arg(settings.image, file.errorString()),
            EXIT_BAD_USAGE);
        return;
    }
    image.size = file.size();
    image.crc32 = qrxv2::crc32_file(file);
    file.close();
    record.set_image(image);

    wizard::GlobalVars state;

    // The main unit, as the login window finds it; like the login window, a second discovery
    // when the first found none.
    display.message(QStringLiteral("Looking for the main unit..."));
    for (int round = 0; round < 2 && !wizard::main_unit_known(state); ++round) {
        stop_if_interrupted();
        display.step(QStringLiteral("discovery: find-master round %1").arg(round + 1));
        try {
            wizard::find_main_unit(state);
        } catch (const std::exception& e) {
            // None of the supported model answered; a main unit of another model may be known.
            display.step(QStringLiteral("discovery: %1").arg(QString::fromUtf8(e.what())));
        }
    }
    stop_if_interrupted();
    if (!wizard::main_unit_known(state)) {
        const QString text = QStringLiteral(
            "No main unit answered. Make sure this computer is connected to the mesh's network.");
        display.message(text);
        record.fail(ErrorKind::no_main_unit, text, EXIT_NO_MAIN_UNIT);
        return;
    }
    if (!log_in(settings, *state.fap_info(), state, display, record))
        return;

    // Every unit, as the scan page finds them.
    display.message(QStringLiteral("Scanning for units..."));
    if (const QString ended_early = scan_into(state, wizard::DISCOVERY_TIMEOUT_SECONDS);
        !ended_early.isEmpty()) {
        display.message(QStringLiteral("The scan ended early on a bad reply (%1); the units found "
                                       "before it are updated.")
                            .arg(ended_early));
    }
    const int counted = wizard::count_updatable(state);
    state.set_device_model_num(counted);
    const wizard::UpdatePlan plan = wizard::plan_update(state);
    std::vector<UnitReport> units = units_of(state, plan);

    // The start order: the satellites as found (at most --parallel at a time), the main unit last.
    std::vector<size_t> satellites;
    size_t main_index = units.size();
    int order = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        if (!units[i].updatable)
            continue;
        if (units[i].role == qrxv2::qsn::ROLE_MAIN_UNIT) {
            main_index = i;
        } else {
            satellites.push_back(i);
            units[i].order = ++order;
        }
    }
    if (main_index < units.size())
        units[main_index].order = ++order;
    if (settings.dry_run)
        for (UnitReport& r : units)
            if (r.updatable)
                r.outcome = Outcome::planned;
    const std::vector<UnitReport> planned = units;
    record.set_units(std::move(units));
    stop_if_interrupted();
    if (counted == 0) {
        display.message(QStringLiteral(
            "No unit of the supported model and hardware versions was found: nothing to update."));
        record.set_exit_code(EXIT_NOTHING_TO_UPDATE);
        return;
    }
    if (settings.dry_run) {
        display.message(
            QStringLiteral("Dry run: %1 unit(s) would be updated; nothing was sent.").arg(counted));
        record.set_exit_code(EXIT_ALL_UPDATED);
        return;
    }
    display.message(QStringLiteral("%1 unit(s) to update.").arg(counted));

    std::optional<RebootWatch> watch;
    if (settings.wait_reboot_seconds > 0)
        watch.emplace();
    Uploads uploads(settings, state, display, record, watch ? &*watch : nullptr);

    // The lines of the display, in report order.
    std::vector<int> lines(planned.size(), -1);
    for (size_t i = 0; i < planned.size(); ++i)
        if (planned[i].updatable)
            lines[i] =
                display.add_unit(planned[i].unit, planned[i].role, QStringLiteral("waiting"));

    // The satellites, at most `parallel` at a time.
    const size_t workers = std::min(satellites.size(), size_t(std::max(1, settings.parallel)));
    std::atomic<size_t> next{0};
    {
        std::vector<std::jthread> threads;
        for (size_t w = 0; w < workers; ++w) {
            threads.emplace_back([&] {
                for (size_t k = next++; k < satellites.size() && !interrupted(); k = next++)
                    uploads.upload(satellites[k], planned[satellites[k]].unit,
                                   lines[satellites[k]]);
            });
        }
    }

    // Then the main unit, when every other counted unit has finished.
    const Report after = record.report();
    if (main_index < planned.size() && !interrupted()) {
        int finished = 0;
        for (size_t i : satellites) {
            const Outcome o = after.units[i].outcome;
            finished += (o == Outcome::updated || o == Outcome::refused) ? 1 : 0;
        }
        if (wizard::main_unit_due(finished, counted, true)) {
            uploads.upload(main_index, planned[main_index].unit, lines[main_index]);
        } else {
            record.change_unit(main_index, [](UnitReport& r) { r.outcome = Outcome::held_back; });
            display.state(lines[main_index],
                          QStringLiteral("held back: a satellite was not updated"));
        }
    }

    if (watch && !interrupted() && !uploads.watched.empty()) {
        display.message(QStringLiteral("Waiting up to %1 s for the updated units to reboot...")
                            .arg(settings.wait_reboot_seconds));
        const auto deadline =
            Clock::now() + std::chrono::milliseconds(qint64(settings.wait_reboot_seconds * 1000));
        while (!interrupted() && Clock::now() < deadline &&
               !watch->wait_until(std::min(deadline, Clock::now() + WATCH_SLICE))) {
        }
        if (!interrupted()) {
            for (const auto& [index, number] : uploads.watched) {
                const std::optional<double> back = watch->back_after(number);
                record.change_unit(index, [&](UnitReport& r) {
                    r.back_after_seconds = back;
                    if (!back)
                        r.outcome = Outcome::not_back;
                });
                display.state(lines[index],
                              back
                                  ? QStringLiteral("updated, back after %1 s").arg(*back, 0, 'f', 1)
                                  : QStringLiteral("updated, but not back in time"));
            }
        }
    }

    stop_if_interrupted();
    bool all = true;
    for (const UnitReport& r : record.report().units)
        if (r.updatable && r.outcome != Outcome::updated)
            all = false;
    record.set_exit_code(all ? EXIT_ALL_UPDATED : EXIT_NOT_ALL_UPDATED);
}

}  // namespace cli
