#include "update_run.h"

#include "exit_codes.h"
#include "reboot_watch.h"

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

QString endpoint_text(const qrxv2::UnitInfo& unit) {
    return QStringLiteral("%1:%2").arg(wizard::address_of(unit)).arg(unit.qrx_port);
}

UnitReport report_of(const qrxv2::UnitInfo& unit, const QString& role, bool updatable) {
    UnitReport r;
    r.unit = unit;
    r.role = role;
    r.updatable = updatable;
    r.outcome = Outcome::not_updatable;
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
    QString interrupted;
    try {
        wizard::collect_units(state, std::nullopt, silence_seconds);
    } catch (const qrxv2::compat::TimeoutError&) {
        // The network fell silent: the normal end of a scan.
    } catch (const std::exception& e) {
        interrupted = QString::fromUtf8(e.what());
    }
    wizard::adopt_stored_replies(state);
    return interrupted;
}

class Uploads {
public:
    Uploads(const UpdateSettings& settings, const wizard::GlobalVars& state,
            ProgressDisplay& display, RebootWatch* watch)
        : settings_(settings), state_(state), display_(display), watch_(watch) {}

    // Uploads to one unit, with its retries; fills its report.
    void upload(UnitReport& report, int line) {
        const auto started = Clock::now();
        for (int attempt = 1; attempt <= settings_.retries + 1; ++attempt) {
            const qint64 size = QFileInfo(settings_.image).size();
            display_.attempt_started(line, attempt, size);
            std::atomic<qint64> sent{0};
            wizard::UploadRequest request;
            request.ip = report.unit.ip.value_or(QString());
            request.qrx_port = report.unit.qrx_port;
            request.user = state_.user();
            request.password = state_.password();
            request.firmware_path = settings_.image;
            request.progress = [&](qint64 bytes, qint64 total) {
                sent = bytes;
                display_.pushed(line, bytes, total);
            };
            const wizard::UploadResult result = wizard::upload_firmware(request);
            report.attempts = attempt;
            report.bytes_sent = sent;
            if (result.finished) {
                report.error.clear();
                report.reply = result.reply;
                report.error_code = result.error_code;
                report.outcome = result.refused() ? Outcome::refused : Outcome::updated;
                break;
            }
            report.error = result.error;
            const bool retry = attempt <= settings_.retries && passing(result.failure);
            display_.attempt_failed(line, attempt, result.error, retry);
            if (!retry) {
                report.outcome = Outcome::failed;
                break;
            }
            std::this_thread::sleep_for(settings_.retry_pause);
        }
        const auto ended = Clock::now();
        report.seconds = std::chrono::duration<double>(ended - started).count();
        if (report.outcome == Outcome::updated) {
            display_.state(line, QStringLiteral("updated"));
            if (watch_)
                watch_reboot(report, ended);
        } else if (report.outcome == Outcome::refused) {
            display_.state(line, QStringLiteral("refused the image (error_code %1)")
                                     .arg(report.error_code.value_or(0)));
        }
    }

    // The updated units whose reboot is watched, with their number in the watch. Read once
    // every upload has ended.
    std::vector<std::pair<UnitReport*, int>> watched;

private:
    void watch_reboot(UnitReport& report, Clock::time_point ended) {
        const int index =
            watch_->watch(report.unit.ip.value_or(QString()), report.unit.qrx_port, ended);
        std::lock_guard lock(watched_mutex_);
        watched.emplace_back(&report, index);
    }

    const UpdateSettings& settings_;
    const wizard::GlobalVars& state_;
    ProgressDisplay& display_;
    RebootWatch* watch_;
    std::mutex watched_mutex_;
};

}  // namespace

ScanResult scan_mesh(double silence_seconds) {
    wizard::GlobalVars state;
    const QString interrupted = scan_into(state, silence_seconds);
    return ScanResult{units_of(state, wizard::plan_update(state)), interrupted};
}

UpdateResult run_update(const UpdateSettings& settings, ProgressDisplay& display) {
    UpdateResult out;
    out.image.path = QFileInfo(settings.image).absoluteFilePath();
    out.image.size = QFileInfo(settings.image).size();
    QFile image(settings.image);
    if (!image.open(QIODevice::ReadOnly))
        throw qrxv2::compat::FileError("cannot read " + settings.image.toStdString());
    out.image.crc32 = qrxv2::crc32_file(image);

    wizard::GlobalVars state;

    // The main unit, as the login window finds it.
    display.message(QStringLiteral("Looking for the main unit..."));
    // Like the login window, a second discovery when the first found none.
    for (int round = 0; round < 2 && !wizard::main_unit_known(state); ++round) {
        try {
            wizard::find_main_unit(state);
        } catch (const std::exception&) {
            // None of the supported model answered; a main unit of another model may be known.
        }
    }
    if (!wizard::main_unit_known(state)) {
        display.message(QStringLiteral(
            "No main unit answered. Make sure this computer is connected to the mesh's network."));
        out.exit_code = EXIT_NO_MAIN_UNIT;
        return out;
    }
    const qrxv2::UnitInfo main_unit = *state.fap_info();

    // The account, as the login window proves it.
    const QString ssh_user = wizard::ssh_user_of(settings.email);
    const std::exception_ptr login_failure =
        wizard::open_login_session(main_unit, ssh_user, settings.password, LOGIN_TIMEOUT_SECONDS);
    const wizard::LoginOutcome login =
        wizard::judge_login(true, !login_failure, settings.email, state.owner());
    switch (login) {
        case wizard::LoginOutcome::success:
            break;
        case wizard::LoginOutcome::fap_not_found:
            out.exit_code = EXIT_NO_MAIN_UNIT;
            return out;
        case wizard::LoginOutcome::not_owner:
            display.message(QStringLiteral("The account %1 is not the owner of this mesh: only the "
                                           "owner's account can update it.")
                                .arg(settings.email));
            out.exit_code = EXIT_ACCOUNT_NOT_PROVEN;
            return out;
        case wizard::LoginOutcome::login_failed: {
            const QString where = endpoint_text(main_unit);
            try {
                std::rethrow_exception(login_failure);
            } catch (const qrxv2::compat::HostKeyError& e) {
                display.message(QStringLiteral("The main unit %1 shows another host key than the "
                                               "one recorded for it (%2). "
                                               "If the unit was replaced or reset, forget its old "
                                               "key with: sarn-k7-update forget %1")
                                    .arg(where, QString::fromUtf8(e.what())));
            } catch (const qrxv2::compat::LoginRefusedError&) {
                display.message(
                    QStringLiteral("The main unit %1 refused the e-mail address or password.")
                        .arg(where));
            } catch (const std::exception& e) {
                display.message(QStringLiteral("Could not log in to the main unit %1: %2")
                                    .arg(where, QString::fromUtf8(e.what())));
            }
            out.exit_code = EXIT_ACCOUNT_NOT_PROVEN;
            return out;
        }
    }
    state.set_account(ssh_user, settings.password);
    display.message(QStringLiteral("Logged in to the main unit %1.").arg(endpoint_text(main_unit)));

    // Every unit, as the scan page finds them.
    display.message(QStringLiteral("Scanning for units..."));
    if (const QString interrupted = scan_into(state, wizard::DISCOVERY_TIMEOUT_SECONDS);
        !interrupted.isEmpty()) {
        display.message(QStringLiteral("The scan ended early on a bad reply (%1); the units found "
                                       "before it are updated.")
                            .arg(interrupted));
    }
    const int counted = wizard::count_updatable(state);
    state.set_device_model_num(counted);
    const wizard::UpdatePlan plan = wizard::plan_update(state);
    out.units = units_of(state, plan);
    out.has_report = true;
    if (counted == 0) {
        display.message(QStringLiteral(
            "No unit of the supported model and hardware versions was found: nothing to update."));
        out.exit_code = EXIT_NOTHING_TO_UPDATE;
        return out;
    }
    display.message(QStringLiteral("%1 unit(s) to update.").arg(counted));

    std::optional<RebootWatch> watch;
    if (settings.wait_reboot_seconds > 0)
        watch.emplace();
    Uploads uploads(settings, state, display, watch ? &*watch : nullptr);

    // The lines of the display, in report order.
    std::vector<int> lines(out.units.size(), -1);
    for (size_t i = 0; i < out.units.size(); ++i) {
        UnitReport& r = out.units[i];
        if (r.updatable)
            lines[i] = display.add_unit(endpoint_text(r.unit), r.role, QStringLiteral("waiting"));
    }

    // The satellites, at most `parallel` at a time.
    std::vector<size_t> satellites;
    size_t main_index = out.units.size();
    for (size_t i = 0; i < out.units.size(); ++i) {
        if (!out.units[i].updatable)
            continue;
        if (out.units[i].role == qrxv2::qsn::ROLE_MAIN_UNIT)
            main_index = i;
        else
            satellites.push_back(i);
    }
    const size_t workers = settings.parallel > 0
                               ? std::min(satellites.size(), size_t(settings.parallel))
                               : satellites.size();
    std::atomic<size_t> next{0};
    {
        std::vector<std::jthread> threads;
        for (size_t w = 0; w < workers; ++w) {
            threads.emplace_back([&] {
                for (size_t k = next++; k < satellites.size(); k = next++)
                    uploads.upload(out.units[satellites[k]], lines[satellites[k]]);
            });
        }
    }

    // Then the main unit, when every other counted unit has finished.
    if (main_index < out.units.size()) {
        int finished = 0;
        for (size_t i : satellites) {
            const Outcome o = out.units[i].outcome;
            finished += (o == Outcome::updated || o == Outcome::refused) ? 1 : 0;
        }
        UnitReport& main_report = out.units[main_index];
        if (wizard::main_unit_due(finished, counted, true)) {
            uploads.upload(main_report, lines[main_index]);
        } else {
            main_report.outcome = Outcome::held_back;
            display.state(lines[main_index],
                          QStringLiteral("held back: a satellite was not updated"));
        }
    }

    if (watch) {
        display.message(QStringLiteral("Waiting up to %1 s for the updated units to reboot...")
                            .arg(settings.wait_reboot_seconds));
        watch->wait_until(Clock::now() +
                          std::chrono::milliseconds(qint64(settings.wait_reboot_seconds * 1000)));
        for (const auto& [report, index] : uploads.watched) {
            report->back_after_seconds = watch->back_after(index);
            if (!report->back_after_seconds)
                report->outcome = Outcome::not_back;
            const int line = lines[size_t(report - out.units.data())];
            display.state(line, report->back_after_seconds
                                    ? QStringLiteral("updated, back after %1 s")
                                          .arg(*report->back_after_seconds, 0, 'f', 1)
                                    : QStringLiteral("updated, but not back in time"));
        }
    }

    bool all = true;
    for (const UnitReport& r : out.units)
        if (r.updatable && r.outcome != Outcome::updated)
            all = false;
    out.exit_code = all ? EXIT_ALL_UPDATED : EXIT_NOT_ALL_UPDATED;
    return out;
}

}  // namespace cli
