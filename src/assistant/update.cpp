#include "update.h"

#include "new_units_dialog.h"

#include "console.h"
#include "file_dialog.h"
#include "firmware_drop.h"
#include "import_bin.h"
#include "keyboard_access.h"
#include "page_switch.h"
#include "restart.h"
#include "styles.h"
#include "upgrade.h"
#include "worker_threads.h"

#include "wizard/firmware_image.h"
#include "wizard/global_vars.h"
#include "wizard/run_image.h"

#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>

#include <chrono>

using namespace std::chrono_literals;

using wizard::global_vars;
using wizard::GlobalVars;

namespace {
constexpr int LONGEST_ONE_LINE_LABEL = 48;

// The bar climbs one step a second over the run's time limit; once the run is over it shows 100
// for a moment before the notice.
constexpr auto BAR_INTERVAL = 1s;
constexpr int BAR_TICKS = int(wizard::WIZARD_RUN_TIME_LIMIT / BAR_INTERVAL);
constexpr auto CLOSING_PAUSE = 200ms;

// Why "Update" did not start the run: in the strip below the button, where the form has no
// widget and no text, so that it covers nothing of the page.
constexpr QRect IMAGE_PROBLEM_GEOMETRY{100, 410, 500, 44};
}  // namespace

QString assistant::file_name_label_text(const QString& firmware_path) {
    // A path of four characters or fewer, such as an empty one or a bare ".bin", has no usable
    // name, so a placeholder is shown. Without a slash, lastIndexOf gives -1 and the whole path
    // becomes the name.
    const QString name = firmware_path.size() <= 4
                             ? QStringLiteral("XXX.bin")
                             : firmware_path.mid(firmware_path.lastIndexOf(QLatin1Char('/')) + 1);
    QString text = QStringLiteral("File ") + name + QStringLiteral(" imported.");
    // The break goes in the middle wherever that falls, even inside a word: a 34-character name
    // makes 49 characters and the newline goes in at 24.
    if (text.size() > LONGEST_ONE_LINE_LABEL)
        text.insert(text.size() / 2, QLatin1Char('\n'));
    return text;
}

// ---------------------------------------------------------------------------------------------
Update::Update() {
    ui.setupUi(this);
    image_problem_ = new QLabel(ui.frame);
    image_problem_->setObjectName(QStringLiteral("image_problem"));
    image_problem_->setProperty("sarnStyle", QStringLiteral("error_text"));
    image_problem_->setGeometry(IMAGE_PROBLEM_GEOMETRY);
    image_problem_->setAlignment(Qt::AlignCenter);
    image_problem_->setWordWrap(true);
    image_problem_->setTextFormat(Qt::PlainText);
    image_problem_->hide();
    assistant::apply_styles(this);
    ui.label_4->installEventFilter(this);
    // The file's name is the user's text, never markup.
    ui.label_7->setTextFormat(Qt::PlainText);
    update_bin_filename();
    ui.fileView->setAcceptDrops(true);
    ui.fileView->viewport()->setAcceptDrops(true);
    ui.fileView->viewport()->installEventFilter(this);
    // "Choose a new file " is a label the mouse presses; a keyboard presses it with Space.
    assistant::install_accessible_interfaces();
    assistant::act_as_link(ui.label_4, [this] { on_label_4_pressed(); });
    assistant::set_focus_order(this, {ui.label_4, ui.pushButton}, ui.pushButton);
    assistant::set_accessible(ui.label_4, assistant::readable_name(ui.label_4->text()),
                              QStringLiteral("Opens the file dialog to choose another file"));
    assistant::set_accessible(ui.fileView, QStringLiteral("Drop a firmware file here"));
    assistant::set_accessible(ui.graphicsView, QStringLiteral("Firmware file"));
    assistant::set_accessible(ui.graphicsView_2, QStringLiteral("Upload"));
    assistant::set_reading_order(ui.frame,
                                 {ui.graphicsView, ui.label_7, ui.label_4, ui.label_5, ui.fileView,
                                  ui.graphicsView_2, ui.pushButton, image_problem_});
}

void Update::update_bin_filename() {
    ui.label_7->setText(assistant::file_name_label_text(global_vars().gl_my_file_path()));
}

// Returning true ends the event's handling here; everything else goes on to the base class.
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
    // An empty path leaves the earlier choice and its label as they are.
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
    // The run takes the image now, once, by the core's rule: every upload reads these bytes,
    // whatever happens to the file later. An image that cannot be used, or that its published
    // checksum does not name, keeps the page, and says why.
    const QString path = global_vars().gl_my_file_path();
    wizard::TakenRunImage taken;
    try {
        taken = wizard::take_run_image(wizard::RunImageWish{path});
    } catch (const wizard::ImageNameError& e) {
        assistant::error_line(QString::fromUtf8(e.what()));
        show_image_problem(QStringLiteral("This file is not a firmware image: its name does not "
                                          "end in \"%1\". Choose another.")
                               .arg(wizard::FIRMWARE_SUFFIX));
        return;
    } catch (const std::exception& e) {
        assistant::error_line(QString::fromUtf8(e.what()));
        show_image_problem(
            QStringLiteral("This file cannot be used: it is missing, empty, unreadable or "
                           "4 GiB or larger. Choose another."));
        return;
    }
    if (const auto& problem = taken.checksum_problem) {
        assistant::error_line(QString::fromUtf8(problem->what()));
        const QString published =
            QFileInfo(path).fileName() + QLatin1String(wizard::PUBLISHED_CHECKSUM_SUFFIX);
        show_image_problem(
            problem->unreadable_checksum()
                ? QStringLiteral("%1 beside this file holds no checksum for it. Download both "
                                 "again.")
                      .arg(published)
                : QStringLiteral("This file is not the published image: it does not match %1. "
                                 "Download it again.")
                      .arg(published));
        return;
    }
    image_problem_->hide();
    // The units new to the account's roster are put to the owner before anything starts.
    const wizard::TrustStep trust = assistant::settle_new_units_of_run(this);
    auto* progress = assistant::switch_page<Update_progress>(this, ui.frame);
    progress->use_image(std::move(taken.image));
    progress->update_progress_run();
    progress->update_re_device(trust);
}

void Update::show_image_problem(const QString& text) {
    image_problem_->setText(text);
    image_problem_->show();
}

// ---------------------------------------------------------------------------------------------
Update_progress::Update_progress() {
    ui.setupUi(this);
    assistant::apply_styles(this);
    // The bar holds the focus, so a screen reader tells where the run is.
    ui.progressBar->setFocusPolicy(Qt::StrongFocus);
    assistant::set_focus_order(this, {ui.progressBar});
    assistant::set_accessible(ui.progressBar, QStringLiteral("Updating units"));
    assistant::set_reading_order(ui.frame, {ui.label, ui.progressBar});
    connect(this, &Update_progress::sec_signal, this, &Update_progress::wait_to_next,
            Qt::QueuedConnection);
}

Update_progress::~Update_progress() = default;

void Update_progress::update_progress_run() {
    // The ticker only paces the bar: the run decides when it is over.
    ticker_ = std::make_unique<wizard::Ticker>(
        this, wizard::Ticker::Pace{BAR_TICKS, BAR_INTERVAL, 0ms},
        wizard::Ticker::Hooks{
            [](int tick) { return static_cast<int>(static_cast<double>(tick) / BAR_TICKS * 100); },
            nullptr, [this](int value) { ui.progressBar->setValue(value); }, [] {}});
    ticker_->start();
}

void Update_progress::update_re_device(const wizard::TrustStep& trust) {
    ui.progressBar->setValue(0);
    const wizard::GlobalVars& state = global_vars();
    not_accepted_ = trust.refused;
    wizard::UploadRequest account_and_image;
    account_and_image.user = state.user();
    account_and_image.password = state.password();
    account_and_image.image = image_;
    // No password to a unit whose key is not in the account's roster.
    account_and_image.roster_check.owner = state.owner();
    wizard::UpdateRunOptions options;
    options.time_limit = wizard::WIZARD_RUN_TIME_LIMIT;
    // The uploads are threads the process waits for.
    options.start_thread = [](std::function<void()> work) { assistant::start_worker(work); };
    auto console =
        std::make_shared<assistant::UpgradeConsole>([page = QPointer<Update_progress>(this)] {
            if (page)
                emit page->sec_signal();
        });
    run_ = std::make_shared<wizard::UpdateRun>(trust.plan, account_and_image, options, console);
    run_->start();
}

void Update_progress::use_image(std::shared_ptr<const wizard::RunImage> image) {
    image_ = std::move(image);
}

void Update_progress::wait_to_next() {
    if (end_shown_)
        return;
    end_shown_ = true;
    ticker_.reset();
    ui.progressBar->setValue(100);
    QTimer::singleShot(CLOSING_PAUSE, this, [this] {
        const std::vector<wizard::PlannedUnit> units = wizard::with_not_accepted(
            run_ ? wizard::planned_units_of(run_->units()) : std::vector<wizard::PlannedUnit>{},
            not_accepted_);
        assistant::switch_page<Update_reboot>(this, ui.frame)->report_run(units);
    });
}

// ---------------------------------------------------------------------------------------------
Update_reboot::Update_reboot() {
    ui.setupUi(this);
    assistant::apply_styles(this);
    assistant::set_focus_order(this, {ui.pushButton});
    assistant::set_reading_order(ui.frame, {ui.label, ui.label_2, ui.label_3, ui.pushButton});
    assistant::show_as_link(ui.pushButton, ui.pushButton->text(),
                            QStringLiteral("Starts the assistant again for another update"));
}

void Update_reboot::report_run(const std::vector<wizard::PlannedUnit>& units) {
    const std::vector<wizard::NotUpdatedGroup> groups = wizard::units_not_updated(units);
    if (groups.empty())
        return;
    // The units that were updated still reboot: the heading keeps saying so when there are any.
    ui.label->setText(
        wizard::any_updated(units)
            ? QStringLiteral("Not every Sarn unit was updated; updated units will reboot.")
            : QStringLiteral("No Sarn unit was updated."));

    // The notice's empty paragraphs, below the troubleshooting answer, name the units, one line
    // each and never wider than the label: the notice keeps its number of lines, so its text and
    // the "Update Again" link stay where the form puts them.
    static const QRegularExpression empty_paragraph(
        QStringLiteral(R"re(<p style="-qt-paragraph-type:empty;([^"]*)"><br />\s*</p>)re"));
    QString notice = ui.label_3->text();
    // Each empty paragraph is one line that can be filled without making the notice longer.
    const int free_lines = int(notice.count(empty_paragraph));
    // The style sheet sets the font size, so the label must be polished before its font is
    // measured.
    ui.label_3->ensurePolished();
    const QFontMetrics metrics(ui.label_3->font());
    const QStringList lines = wizard::notice_lines(
        groups, std::max(free_lines, 1), ui.label_3->width(),
        [&metrics](const QString& text) { return metrics.horizontalAdvance(text); });
    for (const QString& line : lines) {
        // A filled paragraph no longer matches, so searching from the start each time finds the
        // next empty one further down.
        const QRegularExpressionMatch empty = empty_paragraph.match(notice);
        // The captured rest of the style keeps the paragraph's layout. The line is escaped because
        // the label shows rich text, and the two-argument arg() fills both places at once, so a
        // "%1" inside a line stays text.
        const QString paragraph =
            QStringLiteral("<p style=\"%1\">%2</p>")
                .arg(empty.hasMatch() ? empty.captured(1) : QString(), line.toHtmlEscaped());
        if (empty.hasMatch())
            notice.replace(empty.capturedStart(), empty.capturedLength(), paragraph);
        else
            notice += paragraph;
    }
    ui.label_3->setText(notice);
}

void Update_reboot::on_pushButton_clicked() {
    assistant::console_line(QStringLiteral("Please upgrade again"));
    try {
        assistant::restart_program();
    } catch (const std::exception& e) {
        assistant::error_line(QString::fromUtf8(e.what()));
    }
}
