#include "import_bin.h"

#include "console.h"
#include "file_dialog.h"
#include "firmware_drop.h"
#include "keyboard_access.h"
#include "page_switch.h"
#include "settings.h"
#include "styles.h"
#include "update.h"

#include "wizard/firmware_image.h"
#include "wizard/global_vars.h"

#include <QDesktopServices>
#include <QUrl>

#include <chrono>

using namespace std::chrono_literals;
using wizard::global_vars;

// ---------------------------------------------------------------------------------------------
Import_bin::Import_bin() {
    ui.setupUi(this);
    assistant::apply_styles(this);
    const QString url = QString::fromLatin1(assistant::settings::download_page_url);
    ui.pushButton_2->setText(url);
    ui.label_3->setText(ui.label_3->text().replace(
        QString::fromLatin1(assistant::settings::download_page_placeholder), url));

    // A graphics view receives drags on its viewport; only this area takes drops.
    ui.fileView->setAcceptDrops(true);
    ui.fileView->viewport()->setAcceptDrops(true);
    ui.fileView->viewport()->installEventFilter(this);
    file_error_hide();
    assistant::set_focus_order(this, {ui.pushButton_2, ui.pushButton}, ui.pushButton);
    assistant::set_accessible(ui.fileView, QStringLiteral("Drop a firmware file here"));
    assistant::set_accessible(ui.graphicsView, QStringLiteral("Upload"));
    assistant::set_accessible(ui.error_graphic, QStringLiteral("Error"));
    // The address stands in the note and is the link's description; the link is named by what
    // it opens.
    assistant::show_as_link(ui.pushButton_2, QStringLiteral("Firmware download page"), url);
    // Top to bottom; the failure box takes the heading's place.
    assistant::set_reading_order(
        ui.frame, {ui.error_graphic, ui.error_label_2, ui.label_2, ui.label_3, ui.pushButton_2,
                   ui.fileView, ui.graphicsView, ui.pushButton, ui.label});
}

bool Import_bin::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui.fileView->viewport() &&
        assistant::route_drop_area_event(
            event, [this](QDragMoveEvent* e) { file_dragEnterEvent(e); },
            [this](QDropEvent* e) { file_dropEvent(e); })) {
        // Returning true stops the event here, so the graphics view does not apply its own drag
        // handling to it.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void Import_bin::file_dragEnterEvent(QDragMoveEvent* event) {
    assistant::answer_firmware_drag(event);
}

void Import_bin::file_dropEvent(QDropEvent* event) {
    assistant::take_dropped_firmware(event);
    to_next_widget();
}

void Import_bin::on_pushButton_clicked() {
    const QString path = assistant::choose_file_to_open(this, QStringLiteral("Open Upgrade File"),
                                                        QStringLiteral("/"), QString());
    if (path.isEmpty())
        return;  // cancelled: the page stays as it is, error display included
    if (wizard::is_firmware_image_name(path)) {
        global_vars().set_gl_my_file_path(path);
        assistant::console_line(path);
        to_next_widget();
    } else {
        file_error_show();
    }
}

void Import_bin::on_pushButton_2_clicked() {
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(assistant::settings::download_page_url)));
}

void Import_bin::file_error_show() {
    ui.error_label_1->show();
    ui.error_label_2->show();
    ui.error_graphic->show();
}

void Import_bin::file_error_hide() {
    ui.error_label_1->hide();
    ui.error_label_2->hide();
    ui.error_graphic->hide();
}

void Import_bin::to_next_widget() {
    // switch_page returns the new page, and its run has to be started here because the constructor
    // does not start it.
    assistant::switch_page<Import_progress>(this, ui.frame)->import_progress_run();
}

// ---------------------------------------------------------------------------------------------
Import_progress::Import_progress() {
    ui.setupUi(this);
    assistant::apply_styles(this);
    sec = 10;
    ui.progressBar->setFocusPolicy(Qt::StrongFocus);
    assistant::set_focus_order(this, {ui.progressBar});
    assistant::set_accessible(ui.progressBar, QStringLiteral("Importing the file"));
    assistant::set_reading_order(ui.frame, {ui.label, ui.progressBar});
    connect(this, &Import_progress::sec_signal, this, &Import_progress::wait_to_next,
            Qt::QueuedConnection);
}

Import_progress::~Import_progress() = default;

void Import_progress::import_progress_run() {
    ui.progressBar->setValue(0);
    // Integer arithmetic turns ticks into percent: with sec at 10, tick 3 gives 30 and tick 10
    // gives 100. The hooks hold a bare pointer to this page, so they must not run after it is
    // gone.
    ticker_ = std::make_unique<wizard::Ticker>(
        this, wizard::Ticker::Pace{sec, 100ms, 100ms},
        wizard::Ticker::Hooks{[this](int tick) { return tick * 100 / sec; }, nullptr,
                              [this](int value) { ui.progressBar->setValue(value); },
                              [this] { emit sec_signal(); }});
    ticker_->start();
}

void Import_progress::wait_to_next() {
    assistant::switch_page<Update>(this, ui.frame);
}
