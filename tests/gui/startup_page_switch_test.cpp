// The page switch on real windows: from the login window (a main window, which has a layout of its
// own) the next page becomes a window of its own; from a plain page it takes the frame's place
// inside the same window. Neither case may make Qt complain.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <QTest>

#include "login_netns.h"
#include "page_switch.h"

namespace {

const QString TITLE = QStringLiteral("Sarn K7 Update Assistant");

// A stand-in for a 700 x 464 page: its frame fills it, as on every page form.
class Page : public QWidget {
public:
    Page() {
        resize(700, 464);
        setMinimumSize(700, 464);
        setWindowTitle(TITLE);
        frame = new QFrame(this);
        frame->setGeometry(0, 0, 700, 464);
    }
    QFrame* frame;
};

// The login window's shape: a main window whose central widget holds the frame.
class LoginLike : public QMainWindow {
public:
    LoginLike() {
        resize(460, 424);
        auto* central = new QWidget(this);
        central->setMinimumSize(460, 424);
        (new QFrame(central))->setGeometry(0, 0, 460, 424);
        setCentralWidget(central);
    }
};

TEST(PageSwitch, FromLoginWindowOpensTheNextPageAsItsOwnWindow) {
    QPointer<Page> next;
    {
        LoginLike login;
        login.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&login));
        {
            const login_test::QtMessageLog qt;
            next = assistant::switch_page<Page>(&login, &login);
            QApplication::processEvents();
            EXPECT_TRUE(qt.messages().isEmpty()) << qt.messages().join('\n').toStdString();
        }
        ASSERT_TRUE(next);
        EXPECT_TRUE(login.isHidden());
        EXPECT_TRUE(next->isWindow());
        EXPECT_TRUE(next->isVisible());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(next.data()));
        EXPECT_EQ(next->size(), QSize(700, 464));
        EXPECT_EQ(next->windowTitle(), TITLE);
        EXPECT_EQ(login.layout() == nullptr, false) << "the main window keeps its own layout";
    }
    EXPECT_TRUE(next.isNull()) << "the next window goes with the login window, not leaked";
}

TEST(PageSwitch, FromAPageNestsTheNextPageInPlaceOfTheFrame) {
    Page first;
    first.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&first));
    const login_test::QtMessageLog qt;
    Page* second = assistant::switch_page<Page>(&first, first.frame);
    Page* third = assistant::switch_page<Page>(second, second->frame);
    QApplication::processEvents();
    EXPECT_TRUE(qt.messages().isEmpty()) << qt.messages().join('\n').toStdString();

    EXPECT_EQ(second->parentWidget(), &first);
    EXPECT_EQ(third->parentWidget(), second);
    EXPECT_TRUE(first.frame->isHidden());
    EXPECT_TRUE(second->frame->isHidden());
    EXPECT_TRUE(third->isVisible());
    EXPECT_FALSE(third->frame->isHidden());
    EXPECT_EQ(third->geometry(), first.rect()) << "each page fills the one before";
    EXPECT_EQ(first.size(), QSize(700, 464));
    const auto windows = QApplication::topLevelWidgets();
    EXPECT_EQ(
        std::count_if(windows.begin(), windows.end(), [](QWidget* w) { return w->isVisible(); }), 1)
        << "the window stays the same";
}

}  // namespace
