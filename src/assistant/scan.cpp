#include "scan.h"

#include "console.h"
#include "import_bin.h"
#include "keyboard_access.h"
#include "new_units_dialog.h"
#include "page_switch.h"
#include "styles.h"
#include "worker_threads.h"

#include "qrx_tools/qrxv2/proto/error/error_kind.h"
#include "wizard/discovery_runs.h"
#include "wizard/global_vars.h"
#include "wizard/scan_rules.h"
#include "wizard/terminal_text.h"

#include <chrono>

using namespace std::chrono_literals;
using assistant::switch_page;
using wizard::global_vars;
using wizard::GlobalVars;

std::atomic<int> assistant::scan_progress_finished{0};

namespace {

// "Scan", "Scan again" and "Scan Again" all start a scan the same way.
void start_scan_from(QWidget* page, QWidget* frame) {
    auto* progress = switch_page<Scan_progress>(page, frame);
    progress->scan_progress_run();
    progress->scan_re_backstage();
}

// Under the count, where the form has no widget: which of the units found are new to the
// account's roster.
constexpr QRect NEW_UNITS_GEOMETRY{100, 168, 500, 72};
// Addresses named on the page; the rest are counted (the question before the update lists all).
constexpr int NEW_UNITS_NAMED = 3;

}  // namespace

QString assistant::new_units_text(const QList<wizard::NewUnit>& units) {
    if (units.isEmpty())
        return {};
    QStringList named;
    for (const wizard::NewUnit& unit : units.mid(0, NEW_UNITS_NAMED))
        named << wizard::terminal_safe(assistant::New_units::address_of(unit.unit), 60);
    QString list = named.join(QStringLiteral(", "));
    if (units.size() > NEW_UNITS_NAMED)
        list += QStringLiteral(" and %1 more").arg(units.size() - NEW_UNITS_NAMED);
    if (units.size() == 1)
        return QStringLiteral(
                   "1 of them is new to this account: %1.\nYou are asked whether to "
                   "accept it before the update.")
            .arg(list);
    return QStringLiteral(
               "%1 of them are new to this account: %2.\nYou are asked whether to "
               "accept them before the update.")
        .arg(units.size())
        .arg(list);
}

// ---------------------------------------------------------------------------------------------
Scan::Scan() {
    ui.setupUi(this);
    assistant::apply_styles(this);
    assistant::set_focus_order(this, {ui.pushButton});
    assistant::set_reading_order(ui.frame, {ui.label_2, ui.pushButton});
}

void Scan::on_pushButton_clicked() {
    start_scan_from(this, ui.frame);
}

// ---------------------------------------------------------------------------------------------
Scan_progress::Scan_progress() {
    ui.setupUi(this);
    assistant::apply_styles(this);
    sec = 20;
    // The bar holds the focus, so a screen reader tells where the run is.
    ui.progressBar->setFocusPolicy(Qt::StrongFocus);
    assistant::set_focus_order(this, {ui.progressBar});
    assistant::set_accessible(ui.progressBar, QStringLiteral("Scanning for units"));
    assistant::set_reading_order(ui.frame, {ui.label, ui.progressBar});
    connect(this, &Scan_progress::sec_signal, this, &Scan_progress::ticker_ended,
            Qt::QueuedConnection);
    connect(this, &Scan_progress::scan_finished_signal, this, &Scan_progress::scan_ended,
            Qt::QueuedConnection);
    assistant::scan_progress_finished = 0;
}

Scan_progress::~Scan_progress() {
    scan_worker_.wait();
}

void Scan_progress::scan_progress_run() {
    // Half-second ticks that stop early once the scan has finished.
    ticker_ = std::make_unique<wizard::Ticker>(
        this, wizard::Ticker::Pace{sec, 500ms, 200ms},
        wizard::Ticker::Hooks{[this](int tick) { return tick * 100 / sec; },
                              [] { return assistant::scan_progress_finished == 1; },
                              [this](int value) { ui.progressBar->setValue(value); },
                              [this] { emit sec_signal(); }});
    ticker_->start();
}

void Scan_progress::scan_re_backstage() {
    scan_worker_ = assistant::start_worker([this] { scan_in_backstage(); });
}

void Scan_progress::scan_in_backstage() {
    GlobalVars& state = global_vars();
    // A run that cannot even send its query ends like any other: the replies stored so far are
    // adopted and counted, and the line is the one every scan's end prints.
    const wizard::ScanStep scan = wizard::scan_units(state);
    // The core's count: 0 when the scan could not ask the network, whatever was seen before.
    scan_count_ = scan.count;
    if (scan.failure)
        assistant::error_line(QStringLiteral("the scan could not ask the network: ") +
                              qrxv2::error_message_of(scan.failure));
    // Datagrams that were not replies are skipped, never the end of the scan; each sender is
    // named once.
    for (const QString& line : wizard::skipped_datagram_lines(scan.collection.report))
        assistant::console_line(line);
    // Which of the units found the account has never accepted: key exchanges only, no password.
    // The question itself comes before the update, where the roster is read again.
    if (scan.count > 0) {
        try {
            new_units_ = wizard::new_units_of_scan(state.owner(), state.fap_info(), scan.plan);
        } catch (const std::exception& e) {
            assistant::error_line(QStringLiteral("roster : ") +
                                  wizard::terminal_safe(QString::fromUtf8(e.what())));
        }
    }
    // Collecting ends when the network has fallen silent.
    assistant::console_line(QStringLiteral("QSN client timeout"));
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
    if (scan_count_ == 0)
        switch_page<Scan_again>(this, ui.frame);
    else
        switch_page<Scan_found>(this, ui.frame)->show_new_units(new_units_);
}

int Scan_progress::get_scan_model_num() {
    return wizard::plan_and_count(global_vars()).count();
}

// ---------------------------------------------------------------------------------------------
Scan_found::Scan_found() {
    ui.setupUi(this);
    new_units_label_ = new QLabel(ui.frame);
    new_units_label_->setObjectName(QStringLiteral("new_units"));
    new_units_label_->setProperty("sarnStyle", QStringLiteral("note_text:16"));
    new_units_label_->setGeometry(NEW_UNITS_GEOMETRY);
    new_units_label_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    new_units_label_->setWordWrap(true);
    new_units_label_->setTextFormat(Qt::PlainText);
    new_units_label_->hide();
    assistant::apply_styles(this);
    const GlobalVars& state = global_vars();
    ui.label_2->setText(QStringLiteral("%1 Sarn %2 units found.")
                            .arg(state.device_model_num())
                            .arg(state.device_model()));
    if (state.device_model_num() == 0)
        ui.pushButton->setEnabled(false);
    assistant::set_focus_order(this, {ui.pushButton, ui.pushButton_2});
    assistant::show_as_link(ui.pushButton_2, ui.pushButton_2->text(),
                            QStringLiteral("Scans the network for units again"));
    assistant::set_reading_order(
        ui.frame, {ui.label_2, new_units_label_, ui.pushButton, ui.label_3, ui.pushButton_2});
}

void Scan_found::show_new_units(const QList<wizard::NewUnit>& units) {
    new_units_label_->setText(assistant::new_units_text(units));
    new_units_label_->setVisible(!units.isEmpty());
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
    assistant::set_focus_order(this, {ui.pushButton});
    assistant::set_reading_order(ui.frame, {ui.label_2, ui.label_3, ui.pushButton});
}

void Scan_again::on_pushButton_clicked() {
    start_scan_from(this, ui.frame);
}
