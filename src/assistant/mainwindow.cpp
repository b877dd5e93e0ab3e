#include "mainwindow.h"

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>
#include <optional>

#include "console.h"
#include "host_key_dialog.h"
#include "keyboard_access.h"
#include "main_unit_dialog.h"
#include "new_units_dialog.h"
#include "page_switch.h"
#include "scan.h"
#include "settings.h"
#include "styles.h"
#include "wizard/discovery_runs.h"
#include "wizard/global_vars.h"
#include "wizard/login.h"
#include "wizard/mesh_name_lookup.h"
#include "wizard/terminal_text.h"

namespace {

// These four are keys into the table in styles.cpp, not style sheets. Each must match an entry
// there exactly, since style() throws on an unknown name.
const QString INVISIBLE_EYE = QStringLiteral("picture:Invisible");
const QString VISIBLE_EYE = QStringLiteral("picture:Visible");
const QString PLAIN_FRAME = QStringLiteral("input_frame");
const QString FOCUSED_FRAME = QStringLiteral("input_frame:focus");

// A busy pointer over the windows while it lives; the attempt blocks the event loop, so the
// change goes out to the display at once.
class BusyPointer {
public:
    BusyPointer() {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        QGuiApplication::sync();
    }
    ~BusyPointer() { QApplication::restoreOverrideCursor(); }
    BusyPointer(const BusyPointer&) = delete;
    BusyPointer& operator=(const BusyPointer&) = delete;
};

const QString SHOW_PASSWORD = QStringLiteral("Show password");
const QString HIDE_PASSWORD = QStringLiteral("Hide password");

}  // namespace

MainWindow::MainWindow() {
    ui.setupUi(this);
    assistant::apply_styles(this);
    ui.pushButton_2->setText(assistant::settings::help_article_caption());
    error_hide();
    make_accessible();
    // Mouse presses on a graphics view arrive at its viewport (and only then, unhandled, at the
    // view itself: watching both would toggle twice).
    ui.graphicsView->viewport()->installEventFilter(this);
    ui.lineEdit->installEventFilter(this);
    ui.lineEdit_2->installEventFilter(this);
    startup_discovery_ = assistant::start_worker(&MainWindow::scan_fap_backstage);
}

void MainWindow::make_accessible() {
    assistant::install_accessible_interfaces();
    assistant::keep_secret(ui.lineEdit_2);
    // The frames hand a click or the focus to their line; each stands just before its line in
    // the Tab order, so that Tab passes through it to the line once, and Shift+Tab past it.
    assistant::decorate_line(ui.user_label, ui.lineEdit);
    assistant::decorate_line(ui.pwd_label, ui.lineEdit_2);
    assistant::act_as_button(ui.graphicsView, [this] { on_graphicsView_pressed(); });
    assistant::ring_while_focused(ui.graphicsView);
    // In reading order: the help link in the failure box, then the lines and the button; the
    // first line takes the focus.
    assistant::set_focus_order(this,
                               {ui.pushButton_2, ui.user_label, ui.lineEdit, ui.pwd_label,
                                ui.lineEdit_2, ui.graphicsView, ui.pushButton},
                               ui.lineEdit);
    // Top to bottom: the failure box lies over the subtitle's place, from above it.
    assistant::set_reading_order(
        ui.frame,
        {ui.label_5, ui.error_graphic, ui.error_label_2, ui.error_label_4, ui.error_label_3,
         ui.pushButton_2, ui.label_2, ui.lineEdit, ui.lineEdit_2, ui.graphicsView, ui.pushButton});
    assistant::set_accessible(ui.lineEdit, QStringLiteral("Ostrel ID (Email)"),
                              QStringLiteral("The e-mail address of your Ostrel ID"));
    assistant::set_accessible(ui.lineEdit_2, QStringLiteral("Password"),
                              QStringLiteral("The password of your Ostrel ID"));
    assistant::set_accessible(ui.graphicsView, SHOW_PASSWORD,
                              QStringLiteral("Shows or hides the typed password"));
    assistant::show_as_link(ui.pushButton_2,
                            QStringLiteral("Help article %1")
                                .arg(ui.pushButton_2->text().mid(
                                    ui.pushButton_2->text().indexOf(QLatin1Char('-')) + 1)),
                            QString::fromUtf8(assistant::settings::help_article_url));
    assistant::set_accessible(ui.error_graphic, QStringLiteral("Error"));
    // Return in either line logs in, as "Log In" does; not while an attempt has it disabled.
    for (QLineEdit* line : {ui.lineEdit, ui.lineEdit_2}) {
        connect(line, &QLineEdit::returnPressed, this, [this] {
            if (ui.pushButton->isEnabled())
                ui.pushButton->click();
        });
    }
    // The first input takes the focus when the window first shows.
    ui.lineEdit->setFocus(Qt::OtherFocusReason);
}

MainWindow::~MainWindow() {
    // The discovery touches no widget, but the window outliving it keeps its story simple.
    startup_discovery_.wait();
}

void MainWindow::getBroadcastIP() {
    assistant::console_line(
        wizard::mesh_name_lookup_line(QString::fromUtf8(assistant::settings::mesh_host_name)));
}

void MainWindow::scan_fap_backstage() {
    scan_fap_backstage_for(std::nullopt);
}

void MainWindow::scan_fap_backstage_for(const std::optional<QString>& owner_digest) {
    // Runs beside the discovery and is not waited for here, so the broadcast line may be printed
    // before, between or after the discovery's own lines.
    assistant::start_worker(&MainWindow::getBroadcastIP);
    auto& state = wizard::global_vars();
    bool found = false;
    // An exception must not leave the worker. It leaves found false, so a failed discovery prints
    // both its error line and the timeout line below.
    try {
        const wizard::MainUnitSearch search = wizard::discover_main_unit(state, owner_digest);
        for (const QString& line : wizard::skipped_datagram_lines(search.report))
            assistant::console_line(line);
        found = search.main_unit.has_value();
    } catch (const std::exception& e) {
        assistant::error_line(QStringLiteral("discovery failed : ") +
                              wizard::terminal_safe(QString::fromUtf8(e.what())));
    }
    if (!found)
        assistant::console_line(QStringLiteral("QSN client timeout"));
    // Printed whether or not a unit was found, from whatever the shared state holds by then.
    assistant::console_line(state.fap_info_console_form());
}

MainWindow::LoginOutcome MainWindow::login() {
    const BusyPointer busy;
    ui.pushButton->setEnabled(false);
    const QString email = ui.lineEdit->text();
    const QString password = ui.lineEdit_2->text();

    // The start-up discovery writes the main unit and its owner; read them only once it is done.
    startup_discovery_.wait();

    wizard::LoginSteps steps;
    steps.repeat_discovery = [](const QString& owner_digest) {
        scan_fap_backstage_for(owner_digest);
    };
    steps.console = [](const QString& line) { assistant::console_line(line); };
    // A main unit with a key the account has never had: its owner is asked, before any password.
    steps.accept_new_main_unit = [this](const wizard::TrustRequest& request) {
        return assistant::confirm_new_units(this, request);
    };
    // A main unit whose pinned key changed: the core asks, the window shows the question.
    steps.replace_changed_key = [this](const wizard::KeyChangeRequest& request) {
        return assistant::confirm_new_host_key(this, request.change);
    };
    steps.error_output = [](const QString& line) { assistant::error_line(line); };
    const wizard::LoginAttempt attempt =
        wizard::attempt_login(wizard::global_vars(), email, password, steps);
    if (attempt.ended_at_key_change) {
        ui.pushButton->setEnabled(true);
        return LoginOutcome::login_failed;
    }
    const LoginOutcome outcome = attempt.outcome;
    for (const QString& line : wizard::login_outcome_lines(outcome)) assistant::console_line(line);
    if ((outcome == LoginOutcome::login_failed || outcome == LoginOutcome::main_unit_unreachable) &&
        !attempt.failure_text.isEmpty())
        assistant::error_line(QStringLiteral("login failed : ") +
                              wizard::terminal_safe(attempt.failure_text));

    switch (outcome) {
        case LoginOutcome::success:
            // The state holds the password now; the window need not.
            ui.lineEdit_2->clear();
            assistant::switch_page<Scan>(this, this);
            break;
        case LoginOutcome::fap_not_found:
        case LoginOutcome::main_unit_unreachable:
            fap_error_show();
            assistant::announce_failure(ui.error_label_3);
            break;
        case LoginOutcome::login_failed:
            login_error_show();
            assistant::announce_failure(ui.error_label_2);
            break;
        case LoginOutcome::not_owner:
            owner_error_show();
            assistant::announce_failure(ui.error_label_4);
            break;
        case LoginOutcome::main_unit_ambiguous:
            assistant::show_main_unit_ambiguous(this, attempt.claimants,
                                                attempt.claimant_fingerprints);
            break;
        case LoginOutcome::main_unit_not_accepted:
            // Its owner said no (or was not asked): it got no password, and nothing is wrong
            // with the account.
            break;
    }
    ui.pushButton->setEnabled(true);
    return outcome;
}

// Sets all six widgets on every call, so going from one failure to another leaves nothing of the
// earlier one. The label and icon common to all failures follow any of the flags; the help article
// button goes with fap_text alone. For example, (false, true, false) shows the common parts,
// error_label_3 and the button.
void MainWindow::set_error_display(bool login_text, bool fap_text, bool owner_text) {
    const bool any = login_text || fap_text || owner_text;
    ui.error_label_1->setVisible(any);
    ui.error_graphic->setVisible(any);
    ui.error_label_2->setVisible(login_text);
    ui.error_label_3->setVisible(fap_text);
    ui.error_label_4->setVisible(owner_text);
    ui.pushButton_2->setVisible(fap_text);
}

void MainWindow::login_error_show() {
    set_error_display(true, false, false);
}
void MainWindow::fap_error_show() {
    set_error_display(false, true, false);
}
void MainWindow::owner_error_show() {
    set_error_display(false, false, true);
}
void MainWindow::error_hide() {
    set_error_display(false, false, false);
}

// Reacts to events without consuming them: the base class result is returned, so the line edits
// still receive their focus events. The filter sees only the three objects it was installed on in
// the constructor.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::MouseButtonPress && watched == ui.graphicsView->viewport()) {
        on_graphicsView_pressed();
    } else if (watched == ui.lineEdit && type == QEvent::FocusIn) {
        on_user_focus_in();
    } else if (watched == ui.lineEdit && type == QEvent::FocusOut) {
        on_user_focus_out();
    } else if (watched == ui.lineEdit_2 && type == QEvent::FocusIn) {
        on_pwd_focus_in();
    } else if (watched == ui.lineEdit_2 && type == QEvent::FocusOut) {
        on_pwd_focus_out();
    }
    // The widgets keep their own handling (text cursor, selection).
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::on_graphicsView_pressed() {
    if (png_visible == 0) {
        assistant::apply_style(ui.graphicsView, VISIBLE_EYE);
        ui.graphicsView->setAccessibleName(HIDE_PASSWORD);
        ui.lineEdit_2->setEchoMode(QLineEdit::Normal);
        png_visible = 1;
    } else {
        assistant::apply_style(ui.graphicsView, INVISIBLE_EYE);
        ui.graphicsView->setAccessibleName(SHOW_PASSWORD);
        ui.lineEdit_2->setEchoMode(QLineEdit::Password);
        png_visible = 0;
    }
}

// The frame is drawn by a label, which does not get the focus itself, so the line edit's focus
// events are carried over to it by swapping its style.
void MainWindow::on_user_focus_in() {
    assistant::apply_style(ui.user_label, FOCUSED_FRAME);
}
void MainWindow::on_user_focus_out() {
    assistant::apply_style(ui.user_label, PLAIN_FRAME);
}
void MainWindow::on_pwd_focus_in() {
    assistant::apply_style(ui.pwd_label, FOCUSED_FRAME);
}
void MainWindow::on_pwd_focus_out() {
    assistant::apply_style(ui.pwd_label, PLAIN_FRAME);
}

void MainWindow::on_pushButton_clicked() {
    login();
    // The attempt held the event loop: keys and clicks given meanwhile arrive only now, and find
    // "Log In" disabled, so that a second Return or click starts no second attempt.
    const bool enabled = ui.pushButton->isEnabled();
    ui.pushButton->setEnabled(false);
    assistant::deliver_input_given_meanwhile();
    ui.pushButton->setEnabled(enabled);
}

void MainWindow::on_pushButton_2_clicked() {
    QDesktopServices::openUrl(QUrl(QString::fromUtf8(assistant::settings::help_article_url)));
}
