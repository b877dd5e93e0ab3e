#include "scan.h"

#include "clock.h"
#include "console.h"
#include "global_vars.h"
#include "import_bin.h"
#include "page_switch.h"
#include "styles.h"
#include "worker_threads.h"

#include "qrx_tools/qrxv2/application.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <optional>

using namespace std::chrono_literals;
using assistant::global_vars;
using assistant::GlobalVars;
using assistant::switch_page;

std::atomic<int> assistant::scan_progress_finished{0};

namespace {

constexpr uint32_t OPCODE_DISCOVER = 1;
constexpr double SCAN_TIMEOUT_SECONDS = 2;

// "Scan", "Scan again" and "Scan Again" all start a scan the same way.
void start_scan_from(QWidget* page, QWidget* frame) {
    auto* progress = switch_page<Scan_progress>(page, frame);
    progress->scan_progress_run();
    progress->scan_re_backstage();
}

struct ScannedUnit {
    qrxv2::UnitInfo info;
    QString role;
};

// One stored reply as far as the scan can use it. A text that is not a JSON object, lacks a key
// the rule needs or names no usable port gives nothing: one odd reply must not hide the others.
std::optional<ScannedUnit> read_reply(const QByteArray& raw) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(raw, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject reply = document.object();
    if (!qrxv2::is_usable_reply(reply))
        return std::nullopt;
    const QJsonObject result = reply.value(QStringLiteral("result")).toObject();
    try {
        return ScannedUnit{qrxv2::UnitInfo::from_result(result),
                           result.value(QStringLiteral("role")).toString()};
    } catch (const qrxv2::compat::JsonError&) {
        return std::nullopt;
    }
}

// Takes the main unit and the satellites out of every reply stored so far, this scan's and the
// earlier ones'.
void adopt_stored_replies(GlobalVars& state) {
    for (const QByteArray& raw : state.scan_result_arr()) {
        const std::optional<ScannedUnit> unit = read_reply(raw);
        if (!unit)
            continue;
        if (unit->role == QLatin1String("master")) {
            // A main unit of the supported model, once known, is never replaced.
            const auto known = state.fap_info();
            const bool known_is_other_model = !known || known->device_model != state.device_model();
            if (known_is_other_model && unit->info.device_model == state.device_model())
                state.set_fap_info(unit->info);
        } else if (unit->role == QLatin1String("slave")) {
            state.append_re_info(unit->info);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
Scan::Scan() {
    ui.setupUi(this);
    assistant::apply_styles(this);
}

void Scan::on_pushButton_clicked() {
    start_scan_from(this, ui.frame);
}

// ---------------------------------------------------------------------------------------------
Scan_progress::Scan_progress() {
    ui.setupUi(this);
    assistant::apply_styles(this);
    sec = 20;
    connect(this, &Scan_progress::sec_signal, this, &Scan_progress::ticker_ended,
            Qt::QueuedConnection);
    connect(this, &Scan_progress::scan_finished_signal, this, &Scan_progress::scan_ended,
            Qt::QueuedConnection);
    connect(this, &Scan_progress::progress_signal, ui.progressBar, &QProgressBar::setValue,
            Qt::QueuedConnection);
    assistant::scan_progress_finished = 0;
}

void Scan_progress::scan_progress_run() {
    assistant::start_worker([this] { run_progress(); });
}

void Scan_progress::scan_re_backstage() {
    assistant::start_worker([this] { scan_in_backstage(); });
}

void Scan_progress::run_progress() {
    assistant::Clock& clock = assistant::ticker_clock();
    for (int i = 0; i < sec; ++i) {
        emit progress_signal(i * 100 / sec);
        clock.sleep_for(500ms);
        if (assistant::scan_progress_finished == 1)
            break;
    }
    emit progress_signal(100);
    clock.sleep_for(200ms);
    emit sec_signal();
}

void Scan_progress::scan_in_backstage() {
    GlobalVars& state = global_vars();
    try {
        qrxv2::QSNApplication discovery(state.sarn_bcast_ip(), std::nullopt, SCAN_TIMEOUT_SECONDS,
                                        &state);
        try {
            discovery.request(OPCODE_DISCOVER, QJsonValue(QJsonArray()), std::nullopt, std::nullopt,
                              1);
        } catch (...) {
            discovery.close();
            throw;
        }
        discovery.close();
    } catch (...) {
        // Collecting ends only by a failed receive, normally two seconds of silence.
        assistant::console_line(QStringLiteral("QSN client timeout"));
    }
    adopt_stored_replies(state);
    assistant::console_line(state.fap_info_console_form());
    assistant::console_line(state.re_info_console_form());
    assistant::scan_progress_finished.store(1, std::memory_order_release);
    emit scan_finished_signal();
}

void Scan_progress::ticker_ended() {
    ticker_has_ended_ = true;
    if (scan_has_ended_)
        wait_to_next();
}

void Scan_progress::scan_ended() {
    // The worker raised the flag after its last write to the wizard state; reading it here
    // orders those writes before the count reads them (the event queue's own lock is not one
    // that every race checker can see).
    scan_has_ended_ = assistant::scan_progress_finished.load(std::memory_order_acquire) == 1;
    if (ticker_has_ended_)
        wait_to_next();
}

void Scan_progress::wait_to_next() {
    if (get_scan_model_num() == 0)
        switch_page<Scan_again>(this, ui.frame);
    else
        switch_page<Scan_found>(this, ui.frame);
}

int Scan_progress::get_scan_model_num() {
    GlobalVars& state = global_vars();
    int count = 0;
    if (const auto main_unit = state.fap_info(); main_unit && state.is_updatable(*main_unit))
        ++count;
    for (const qrxv2::UnitInfo& satellite : state.re_info())
        if (state.is_updatable(satellite))
            ++count;
    state.set_device_model_num(count);
    return count;
}

// ---------------------------------------------------------------------------------------------
Scan_found::Scan_found() {
    ui.setupUi(this);
    assistant::apply_styles(this);
    const GlobalVars& state = global_vars();
    ui.label_2->setText(QStringLiteral("%1 Sarn %2 units found.")
                            .arg(state.device_model_num())
                            .arg(state.device_model()));
    if (state.device_model_num() == 0)
        ui.pushButton->setEnabled(false);
}

void Scan_found::on_pushButton_clicked() {
    switch_page<Import_bin>(this, ui.frame);
}

void Scan_found::on_pushButton_2_clicked() {
    start_scan_from(this, ui.frame);
}

// ---------------------------------------------------------------------------------------------
Scan_again::Scan_again() {
    ui.setupUi(this);
    assistant::apply_styles(this);
}

void Scan_again::on_pushButton_clicked() {
    start_scan_from(this, ui.frame);
}
