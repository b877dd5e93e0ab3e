// The window's answer to "these units are new: accept?": the dialog lists each unit with its
// address, model, hardware version and host key fingerprint; Enter and Escape refuse (Cancel is
// the default), and only the accept button, by mouse or by keyboard, accepts.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include "new_units_dialog.h"
#include "pages_support.h"
#include "styles.h"

namespace {

using assistant::New_units;

wizard::NewUnit unit(const char* ip, int port, const char* model, const char* hw,
                     const char* fingerprint) {
    qrxv2::UnitInfo info;
    info.ip = QString::fromLatin1(ip);
    info.qrx_port = port;
    info.device_model = QString::fromLatin1(model);
    info.hardware_version = QString::fromLatin1(hw);
    return wizard::NewUnit{info, false, "ssh-ed25519 AAAA", QString::fromLatin1(fingerprint)};
}

const wizard::TrustRequest SATELLITES{
    wizard::TrustRequest::Kind::new_units,
    {unit("192.168.8.2", 22, "K7", "2.0", "SHA256:uNiHPMdf2Mn0Zr6PZ1rXo0cnNXBC4v1kJqRtkLxh0nE"),
     // A model text that would move a terminal's cursor is shown, never acted on.
     unit("192.168.8.3", 10022, "K7\x1b[2J", "3.0",
          "SHA256:2pw0T1jVv0kqrCcmYwO9Lp0Y9m3r8WdBfTtkQ+7mO/A")}};

class NewUnitsDialog : public ::testing::Test {
protected:
    void SetUp() override {
        assistant::init_resources();
        assistant::set_new_units_confirmation({});  // the real dialog
    }
};

TEST_F(NewUnitsDialog, ListsEveryUnitByItsKeyWithCancelTheDefault) {
    New_units dialog(nullptr, SATELLITES);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    ASSERT_EQ(dialog.ui.unitList->topLevelItemCount(), 2);
    const struct {
        const char* address;
        const char* model;
        const char* hw;
    } rows[] = {{"192.168.8.2", "K7", "2.0"}, {"192.168.8.3:10022", "K7\\x1b[2J", "3.0"}};
    for (int i = 0; i < 2; ++i) {
        const QTreeWidgetItem* item = dialog.ui.unitList->topLevelItem(i);
        EXPECT_EQ(item->text(0), rows[i].address);
        EXPECT_EQ(item->text(1), rows[i].model);
        EXPECT_EQ(item->text(2), rows[i].hw);
        EXPECT_EQ(item->text(3), SATELLITES.units[i].fingerprint);
    }
    EXPECT_TRUE(dialog.ui.message_label->text().contains("These 2 units"));
    EXPECT_TRUE(dialog.ui.cancelButton->isDefault());
    EXPECT_EQ(dialog.ui.cancelButton->text(), "Cancel");
    EXPECT_FALSE(dialog.ui.acceptButton->isDefault());
    // The dialog's focus widget, whether or not the X server has made the window active yet.
    EXPECT_EQ(dialog.focusWidget(), dialog.ui.cancelButton);
    pages_test::screenshot(&dialog, QStringLiteral("new_units"));

    wizard::TrustRequest main_unit{wizard::TrustRequest::Kind::new_main_unit,
                                   {SATELLITES.units[0]}};
    New_units asked(nullptr, main_unit);
    EXPECT_TRUE(asked.ui.label->text().contains("never had"));
    EXPECT_TRUE(asked.ui.message_label->text().simplified().contains("posing as your main unit"));
    EXPECT_EQ(asked.ui.acceptButton->text(), "Accept and Log In");
}

// Each way of answering, on the modal dialog as confirm_new_units shows it.
TEST_F(NewUnitsDialog, OnlyTheAcceptButtonAccepts) {
    const struct {
        const char* name;
        bool accepted;
        void (*answer)(New_units& dialog);
    } rows[] = {
        {"Enter", false, [](New_units& d) { QTest::keyClick(&d, Qt::Key_Enter); }},
        {"Escape", false, [](New_units& d) { QTest::keyClick(&d, Qt::Key_Escape); }},
        {"Cancel clicked", false,
         [](New_units& d) { QTest::mouseClick(d.ui.cancelButton, Qt::LeftButton); }},
        {"Accept clicked", true,
         [](New_units& d) { QTest::mouseClick(d.ui.acceptButton, Qt::LeftButton); }},
        {"Accept by keyboard", true,
         [](New_units& d) {
             // Tab moves the focus from Cancel; Space presses the button that has it.
             ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
             for (int i = 0; i < 4 && d.focusWidget() != d.ui.acceptButton; ++i)
                 QTest::keyClick(d.focusWidget() ? d.focusWidget() : &d, Qt::Key_Tab);
             ASSERT_EQ(d.focusWidget(), d.ui.acceptButton);
             QTest::keyClick(d.ui.acceptButton, Qt::Key_Space);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QTimer::singleShot(0, [&row] {
            auto* dialog = qobject_cast<New_units*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            row.answer(*dialog);
            if (dialog->isVisible())
                dialog->reject();  // the answer did not end it: the row fails, not the suite
        });
        EXPECT_EQ(assistant::confirm_new_units(nullptr, SATELLITES), row.accepted);
    }
}

}  // namespace
