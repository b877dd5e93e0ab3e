// The login window's own behaviour: the eye toggle, the input frames' focus colours, the failure
// displays, the "FAQ-" link, and that Return starts an attempt as "Log In" does. Each test builds a
// real window on the X server inside a private network namespace (the window starts a discovery).
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDesktopServices>
#include <QLineEdit>
#include <QObject>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <array>
#include <functional>
#include <memory>

#include "login_netns.h"
#include "mainwindow.h"
#include "pages_support.h"
#include "settings.h"
#include "worker_threads.h"

// Stands in for the web browser.
class RecordingBrowser : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.append(url); }
};

namespace {

const QString INVISIBLE = QStringLiteral(":/resource/assets/Invisible.png");
const QString VISIBLE = QStringLiteral(":/resource/assets/Visible.png");
const QString FOCUSED_FRAME = QStringLiteral("#10C1D0");
const QString PLAIN_FRAME = QStringLiteral("#9AA1AD");

// With nobody answering, the start-up discovery prints its failure and the empty main unit, and
// its host-name lookup the broadcast address of the mesh host's subnet.
void expect_only_startup_lines(const QStringList& console) {
    EXPECT_EQ(login_test::without_lookup_lines(console),
              (QStringList{QStringLiteral("QSN client timeout"), QStringLiteral("[]")}))
        << console.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(login_test::lookup_lines(console),
              QStringList{QString::fromLatin1(login_test::MESH_BROADCAST_ADDRESS)});
}

class LoginWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!login_test::in_private_network())
            return;
        window = std::make_unique<MainWindow>();
        window->show();
        // Without a window manager nobody activates the window but the program itself.
        ASSERT_TRUE(pages_test::activate(window.get()));
    }

    const Ui_MainWindow& ui() const { return window->form(); }

    void press_eye(Qt::MouseButton button) {
        QWidget* view = ui().graphicsView->viewport();
        QTest::mousePress(view, button, Qt::NoModifier, view->rect().center());
        QTest::mouseRelease(view, button, Qt::NoModifier, view->rect().center());
    }

    std::unique_ptr<MainWindow> window;
};

TEST_F(LoginWindow, EyeTogglesPasswordVisibilityWithAnyButton) {
    LOGIN_TEST_IN_PRIVATE_NETWORK(expect_only_startup_lines);
    QTest::keyClicks(ui().lineEdit_2, QStringLiteral("s3cret"));
    EXPECT_EQ(ui().lineEdit_2->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(ui().graphicsView->styleSheet().contains(INVISIBLE));

    struct Press {
        const char* name;
        Qt::MouseButton button;
        QLineEdit::EchoMode echo;
        const QString& picture;
    };
    const std::array<Press, 3> presses{
        {{"left shows", Qt::LeftButton, QLineEdit::Normal, VISIBLE},
         {"left hides", Qt::LeftButton, QLineEdit::Password, INVISIBLE},
         {"right shows", Qt::RightButton, QLineEdit::Normal, VISIBLE}}};
    for (const Press& press : presses) {
        SCOPED_TRACE(press.name);
        press_eye(press.button);
        EXPECT_EQ(ui().lineEdit_2->echoMode(), press.echo);
        EXPECT_TRUE(ui().graphicsView->styleSheet().contains(press.picture))
            << ui().graphicsView->styleSheet().toStdString();
        const QString other = &press.picture == &VISIBLE ? INVISIBLE : VISIBLE;
        EXPECT_FALSE(ui().graphicsView->styleSheet().contains(other));
    }
    EXPECT_EQ(ui().lineEdit_2->text(), QStringLiteral("s3cret"));
    window->grab().save(login_test::screenshot_path(QStringLiteral("password_shown")));
}

TEST_F(LoginWindow, InputFrameTakesFocusColourOfItsLine) {
    LOGIN_TEST_IN_PRIVATE_NETWORK(expect_only_startup_lines);
    struct Step {
        const char* name;
        QLineEdit* focus;
        const QString& user_frame;
        const QString& pwd_frame;
    };
    const std::array<Step, 3> steps{{{"e-mail line", ui().lineEdit, FOCUSED_FRAME, PLAIN_FRAME},
                                     {"password line", ui().lineEdit_2, PLAIN_FRAME, FOCUSED_FRAME},
                                     {"e-mail again", ui().lineEdit, FOCUSED_FRAME, PLAIN_FRAME}}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        QTest::mouseClick(step.focus, Qt::LeftButton);
        ASSERT_TRUE(step.focus->hasFocus());
        const QString user_sheet = ui().user_label->styleSheet();
        const QString pwd_sheet = ui().pwd_label->styleSheet();
        EXPECT_TRUE(user_sheet.contains(step.user_frame)) << user_sheet.toStdString();
        EXPECT_TRUE(pwd_sheet.contains(step.pwd_frame)) << pwd_sheet.toStdString();
        EXPECT_TRUE(user_sheet.contains(QStringLiteral("border-radius: 4px")));
    }
    window->grab().save(login_test::screenshot_path(QStringLiteral("email_focused")));
}

// Which failure widgets each display leaves visible:
// error_label_1, error_graphic, error_label_2, error_label_3, error_label_4, pushButton_2.
using Visibility = std::array<bool, 6>;

struct Display {
    const char* name;
    void (MainWindow::*show)();
    Visibility visible;
};

const std::array<Display, 4> DISPLAYS{{
    {"login_error_show", &MainWindow::login_error_show, {true, true, true, false, false, false}},
    {"fap_error_show", &MainWindow::fap_error_show, {true, true, false, true, false, true}},
    {"owner_error_show", &MainWindow::owner_error_show, {true, true, false, false, true, false}},
    {"error_hide", &MainWindow::error_hide, {false, false, false, false, false, false}},
}};

TEST_F(LoginWindow, EachDisplaySetsEveryFailureWidgetWhateverCameBefore) {
    LOGIN_TEST_IN_PRIVATE_NETWORK(expect_only_startup_lines);
    const auto visibility = [this] {
        return Visibility{!ui().error_label_1->isHidden(), !ui().error_graphic->isHidden(),
                          !ui().error_label_2->isHidden(), !ui().error_label_3->isHidden(),
                          !ui().error_label_4->isHidden(), !ui().pushButton_2->isHidden()};
    };
    EXPECT_EQ(visibility(), DISPLAYS[3].visible) << "a new window shows no failure";
    for (const Display& before : DISPLAYS) {
        for (const Display& after : DISPLAYS) {
            SCOPED_TRACE(std::string(before.name) + " then " + after.name);
            (window.get()->*before.show)();
            (window.get()->*after.show)();
            EXPECT_EQ(visibility(), after.visible);
        }
    }
    for (const Display& display : DISPLAYS) {
        (window.get()->*display.show)();
        QApplication::processEvents();
        window->grab().save(login_test::screenshot_path(QString::fromLatin1(display.name)));
    }
}

// A link for a screen reader too: named by what it opens, its address as the description, and
// its press action (Return, or a screen reader's) opens it as a click does.
TEST_F(LoginWindow, FaqLinkOpensTheHelpArticle) {
    LOGIN_TEST_IN_PRIVATE_NETWORK(expect_only_startup_lines);
    EXPECT_EQ(ui().pushButton_2->text(), assistant::settings::help_article_caption());
    // Qt hands URLs of a scheme with a registered handler to it instead of the web browser.
    RecordingBrowser browser;
    const QUrl article(QString::fromUtf8(assistant::settings::help_article_url));
    QDesktopServices::setUrlHandler(article.scheme(), &browser, "open");
    window->fap_error_show();
    QTest::mouseClick(ui().pushButton_2, Qt::LeftButton);
    QTest::keyClick(ui().pushButton_2, Qt::Key_Return);
    QAccessibleInterface* link = QAccessible::queryAccessibleInterface(ui().pushButton_2);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->role(), QAccessible::Link);
    EXPECT_EQ(link->text(QAccessible::Name),
              QStringLiteral("Help article %1").arg(assistant::settings::help_article_number));
    EXPECT_EQ(link->text(QAccessible::Description), article.toString());
    ASSERT_NE(link->actionInterface(), nullptr);
    link->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QApplication::processEvents();  // the press is queued: a screen reader's call never blocks
    QDesktopServices::unsetUrlHandler(article.scheme());
    EXPECT_EQ(browser.opened, (QList<QUrl>{article, article, article}));
}

// Return (or the keypad's Enter) in a line logs in as "Log In" does, and Return on the focused
// "Log In" presses it; the bus test and the keyboard walk log in by Return in the password line.
// With nobody answering, each attempt repeats the discovery and ends in "fap not found".
TEST_F(LoginWindow, ReturnInALineOrOnLogInStartsOneAttempt) {
    LOGIN_TEST_IN_PRIVATE_NETWORK([](const QStringList& console) {
        EXPECT_EQ(login_test::without_lookup_lines(console).count(QStringLiteral("fap not found")),
                  2)
            << console.join(QLatin1Char('\n')).toStdString();
    });
    QTest::keyClicks(ui().lineEdit, QStringLiteral("owner@example.com"));
    for (QWidget* target : std::initializer_list<QWidget*>{ui().lineEdit, ui().pushButton}) {
        SCOPED_TRACE(target->objectName().toStdString());
        window->error_hide();
        target->setFocus(Qt::TabFocusReason);
        // The attempt runs within the key press.
        QTest::keyClick(target, target == ui().lineEdit ? Qt::Key_Enter : Qt::Key_Return);
        EXPECT_TRUE(ui().error_label_3->isVisible()) << "the attempt's failure display";
        EXPECT_TRUE(ui().pushButton->isEnabled());
    }
    // While an attempt holds "Log In" disabled, Return starts none.
    window->error_hide();
    ui().pushButton->setEnabled(false);
    QTest::keyClick(ui().lineEdit, Qt::Key_Return);
    EXPECT_TRUE(ui().error_label_1->isHidden());
}

// The widgets that Tab (or Shift+Tab) reaches from the window's focus, one per press, `count`
// presses. The window's own focus widget is followed: tests side by side on one X server take
// the activation from each other, and the application's focus widget is only the active one's.
QList<QWidget*> tab_stops(QWidget* window, Qt::Key key, int count) {
    QList<QWidget*> reached;
    for (int i = 0; i < count; ++i) {
        QTest::keyClick(window->focusWidget(), key,
                        key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
        reached << window->focusWidget();
    }
    return reached;
}

// "lineEdit_2 graphicsView ...": the names, in one line a failure shows as text.
std::string names_of(const QList<QWidget*>& widgets) {
    QStringList names;
    for (const QWidget* widget : widgets) names << (widget ? widget->objectName() : "(none)");
    return names.join(QLatin1Char(' ')).toStdString();
}

TEST_F(LoginWindow, KeyboardReachesEveryActionInReadingOrder) {
    LOGIN_TEST_IN_PRIVATE_NETWORK(expect_only_startup_lines);
    // The first line has the focus; Tab runs through the lines, the eye and "Log In" and back.
    ASSERT_EQ(window->focusWidget(), ui().lineEdit);
    EXPECT_EQ(names_of(tab_stops(window.get(), Qt::Key_Tab, 4)),
              "lineEdit_2 graphicsView pushButton lineEdit");
    EXPECT_EQ(names_of(tab_stops(window.get(), Qt::Key_Backtab, 4)),
              "pushButton graphicsView lineEdit_2 lineEdit");

    // Space on the eye shows the password and says so; again hides it.
    ui().graphicsView->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(ui().lineEdit_2, QStringLiteral("s3cret"));
    ui().graphicsView->setFocus(Qt::TabFocusReason);
    QTest::keyClick(ui().graphicsView, Qt::Key_Space);
    EXPECT_EQ(ui().lineEdit_2->echoMode(), QLineEdit::Normal);
    EXPECT_TRUE(ui().graphicsView->styleSheet().contains(VISIBLE));
    EXPECT_EQ(ui().graphicsView->accessibleName(), QStringLiteral("Hide password"));
    QTest::keyClick(ui().graphicsView, Qt::Key_Space);
    EXPECT_EQ(ui().lineEdit_2->echoMode(), QLineEdit::Password);
    EXPECT_EQ(ui().graphicsView->accessibleName(), QStringLiteral("Show password"));

    // With the help link shown, it comes first, as it stands above the lines.
    window->fap_error_show();
    ui().pushButton->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(names_of(tab_stops(window.get(), Qt::Key_Tab, 2)), "pushButton_2 lineEdit");

    // A click on an input frame hands the focus to its line; the frames are no Tab stops.
    QTest::mouseClick(ui().pwd_label, Qt::LeftButton, Qt::NoModifier, QPoint(4, 4));
    EXPECT_EQ(window->focusWidget(), ui().lineEdit_2);
}

// What a screen reader may ask of the password line: its name, that it is a password line and
// how long the text is, never the characters (which the bus would also carry in its text events,
// and which need a text interface to be sent). Shown by the eye, the text may be read.
TEST_F(LoginWindow, PasswordLineGivesAScreenReaderNoCharactersWhileMasked) {
    LOGIN_TEST_IN_PRIVATE_NETWORK(expect_only_startup_lines);
    QTest::keyClicks(ui().lineEdit_2, QStringLiteral("s3cret"));
    QAccessibleInterface* line = QAccessible::queryAccessibleInterface(ui().lineEdit_2);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(QAccessible::Name), QStringLiteral("Password"));
    EXPECT_TRUE(line->state().passwordEdit);
    EXPECT_EQ(line->textInterface(), nullptr);
    EXPECT_EQ(line->editableTextInterface(), nullptr);
    EXPECT_EQ(line->text(QAccessible::Value), QStringLiteral("******"));
    // The e-mail line keeps Qt's own interface, text included.
    QAccessibleInterface* email = QAccessible::queryAccessibleInterface(ui().lineEdit);
    ASSERT_NE(email, nullptr);
    EXPECT_NE(email->textInterface(), nullptr);
    EXPECT_EQ(email->text(QAccessible::Name), QStringLiteral("Ostrel ID (Email)"));

    ui().graphicsView->setFocus(Qt::TabFocusReason);
    QTest::keyClick(ui().graphicsView, Qt::Key_Space);
    EXPECT_FALSE(line->state().passwordEdit);
    EXPECT_EQ(line->text(QAccessible::Value), QStringLiteral("s3cret"));
}

TEST_F(LoginWindow, ClosingBeforeLoginEndsTheLoopAndEveryWorker) {
    // Here the mesh's host name does not resolve: the lookup says so and ends as well.
    LOGIN_TEST_IN_PRIVATE_NETWORK_WITH(
        login_test::MeshName::unknown, [](const QStringList& console) {
            EXPECT_EQ(login_test::without_lookup_lines(console),
                      (QStringList{QStringLiteral("QSN client timeout"), QStringLiteral("[]")}));
            EXPECT_EQ(login_test::lookup_lines(console),
                      QStringList{QStringLiteral("find broadcast timeout")});
        });
    QTimer::singleShot(0, window.get(), &QWidget::close);
    EXPECT_EQ(QApplication::exec(), 0);
    // Returns only once the start-up discovery and its host-name lookup have printed and ended.
    assistant::join_all_workers();
    EXPECT_TRUE(window->isHidden());
}

}  // namespace

#include "login_window_test.moc"
