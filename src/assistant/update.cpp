#include "update.h"

#include "clock.h"
#include "console.h"
#include "file_dialog.h"
#include "firmware_drop.h"
#include "global_vars.h"
#include "import_bin.h"
#include "page_switch.h"
#include "restart.h"
#include "styles.h"
#include "upgrade.h"
#include "worker_threads.h"

#include <QRegularExpression>

#include <chrono>

using namespace std::chrono_literals;

using assistant::global_vars;
using assistant::GlobalVars;

namespace {
constexpr int LONGEST_ONE_LINE_LABEL = 48;
}  // namespace

QString assistant::file_name_label_text(const QString& firmware_path) {
    const QString name = firmware_path.size() <= 4
                             ? QStringLiteral("XXX.bin")
                             : firmware_path.mid(firmware_path.lastIndexOf(QLatin1Char('/')) + 1);
    QString text = QStringLiteral("File ") + name + QStringLiteral(" imported.");
    if (text.size() > LONGEST_ONE_LINE_LABEL)
        text.insert(text.size() / 2, QLatin1Char('\n'));
    return text;
}

// ---------------------------------------------------------------------------------------------
Update::Update() {
    ui.setupUi(this);
    assistant::apply_styles(this);
    ui.label_4->installEventFilter(this);
    update_bin_filename();
    ui.fileView->setAcceptDrops(true);
    ui.fileView->viewport()->setAcceptDrops(true);
    ui.fileView->viewport()->installEventFilter(this);
}

void Update::update_bin_filename() {
    ui.label_7->setText(assistant::file_name_label_text(global_vars().gl_my_file_path()));
}

bool Update::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui.label_4 && event->type() == QEvent::MouseButtonPress) {
        on_label_4_pressed();
        return true;
    }
    if (watched == ui.fileView->viewport() &&
        assistant::route_drop_area_event(
            event, [this](QDragMoveEvent* e) { file_dragEnterEvent(e); },
            [this](QDropEvent* e) { file_dropEvent(e); })) {
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void Update::on_label_4_pressed() {
    const QString path =
        assistant::choose_file_to_open(this, QStringLiteral("Open Upgrade File"),
                                       QStringLiteral("/"), QStringLiteral("Update File(*.bin)"));
    if (path.isEmpty())
        return;
    global_vars().set_gl_my_file_path(path);
    update_bin_filename();
}

void Update::file_dragEnterEvent(QDragMoveEvent* event) {
    assistant::answer_firmware_drag(event);
}

void Update::file_dropEvent(QDropEvent* event) {
    assistant::take_dropped_firmware(event);
    update_bin_filename();
}

void Update::on_pushButton_clicked() {
    auto* progress = assistant::switch_page<Update_progress>(this, ui.frame);
    progress->update_progress_run();
    progress->update_re_device();
}

// ---------------------------------------------------------------------------------------------
Update_progress::Update_progress() {
    ui.setupUi(this);
    assistant::apply_styles(this);
    sec = 200;
    connect(this, &Update_progress::sec_signal, this, &Update_progress::wait_to_next,
            Qt::QueuedConnection);
    connect(this, &Update_progress::fap_signal, this, &Update_progress::update_fap_device,
            Qt::QueuedConnection);
    connect(this, &Update_progress::progress_signal, ui.progressBar, &QProgressBar::setValue,
            Qt::QueuedConnection);
}

void Update_progress::update_progress_run() {
    assistant::start_worker([this] { run_progress(); });
}

void Update_progress::run_progress() {
    assistant::Clock& clock = assistant::ticker_clock();
    const int counted_units = global_vars().device_model_num();
    for (int i = 0; i < sec; ++i) {
        emit progress_signal(static_cast<int>(static_cast<double>(i) / sec * 100));
        clock.sleep_for(1s);
        // The main unit goes last: once every other counted unit has finished.
        if (assistant::upgrade_finished_num == counted_units - 1 && assistant::upgrade_fap == 1) {
            assistant::upgrade_fap = 0;
            emit fap_signal();
        }
        if (assistant::upgrade_finished_num == counted_units)
            break;
    }
    emit progress_signal(100);
    clock.sleep_for(200ms);
    emit sec_signal();
}

void Update_progress::update_re_device() {
    ui.progressBar->setValue(0);
    const GlobalVars& state = global_vars();
    for (const qrxv2::UnitInfo& satellite : state.re_info()) {
        if (!state.is_updatable(satellite))
            continue;
        satellites_.push_back(PlannedUpload{satellite});
        start_upload(satellites_.back());
    }
    if (const auto main_unit = state.fap_info(); main_unit && state.is_updatable(*main_unit)) {
        main_unit_ = PlannedUpload{*main_unit};
        assistant::upgrade_fap = 1;
    }
}

void Update_progress::update_fap_device() {
    assistant::console_line(QStringLiteral("start update fap"));
    if (main_unit_)
        start_upload(*main_unit_);
}

void Update_progress::start_upload(const PlannedUpload& upload) {
    const QString ip = upload.unit.ip.value_or(QString());
    const int port = upload.unit.qrx_port;
    assistant::start_worker([ip, port, finished = upload.finished] {
        if (assistant::upgrade_sarn(ip, port))
            *finished = true;
    });
}

QStringList Update_progress::addresses_not_updated() const {
    QStringList addresses;
    for (const PlannedUpload& upload : satellites_)
        if (!*upload.finished)
            addresses << upload.unit.ip.value_or(QStringLiteral("unknown"));
    if (main_unit_ && !*main_unit_->finished)
        addresses << main_unit_->unit.ip.value_or(QStringLiteral("unknown"));
    return addresses;
}

void Update_progress::wait_to_next() {
    ui.progressBar->setValue(100);
    const QStringList not_updated = addresses_not_updated();
    assistant::switch_page<Update_reboot>(this, ui.frame)->report_units_not_updated(not_updated);
}

// ---------------------------------------------------------------------------------------------
Update_reboot::Update_reboot() {
    ui.setupUi(this);
    assistant::apply_styles(this);
}

void Update_reboot::report_units_not_updated(const QStringList& addresses) {
    if (addresses.isEmpty())
        return;
    ui.label->setText(QStringLiteral("Not every Sarn unit was updated."));
    // The first empty paragraph of the notice, below the troubleshooting answer, names the units;
    // the rest of the notice, and with it the place of the "Update Again" link, stays as it is.
    static const QRegularExpression first_empty_paragraph(
        QStringLiteral(R"re(<p style="-qt-paragraph-type:empty;([^"]*)"><br />\s*</p>)re"));
    const QString names =
        QStringLiteral("Not updated: ") + addresses.join(QStringLiteral(", ")).toHtmlEscaped();
    QString notice = ui.label_3->text();
    const QRegularExpressionMatch empty = first_empty_paragraph.match(notice);
    if (empty.hasMatch()) {
        notice.replace(empty.capturedStart(), empty.capturedLength(),
                       QStringLiteral("<p style=\"%1\">%2</p>").arg(empty.captured(1), names));
    } else {
        notice += QStringLiteral("<p>%1</p>").arg(names);
    }
    ui.label_3->setText(notice);
    // Many addresses take a second line rather than be cut off.
    ui.label_3->setWordWrap(true);
}

void Update_reboot::on_pushButton_clicked() {
    assistant::console_line(QStringLiteral("Please upgrade again"));
    try {
        assistant::restart_program();
    } catch (const std::exception& e) {
        assistant::error_line(QString::fromUtf8(e.what()));
    }
}
