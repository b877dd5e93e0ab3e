// Two devices answer as the main unit of the typed account, one of them a twin that repeats the
// real unit's owner digest from an address of its own. On a first run nothing tells them apart:
// the login window sends no password to either and says why in a dialog of its own, naming both.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "login_netns.h"
#include "main_unit_dialog.h"
#include "mainwindow.h"
#include "support/unitsim_process.h"

namespace {

const QString OWNER = QStringLiteral("owner@example.com");
const QString PASSWORD = QStringLiteral("Right horse 7");
constexpr int SSH_PORT = 10022;

QJsonObject main_unit(const QString& name, const QString& ip, int port, int delay_ms) {
    return test::mesh_unit(name, "master", "K7", "1.0",
                           {{"ip", ip},
                            {"qrx_port", port},
                            {"owner_email", OWNER},
                            {"password", PASSWORD},
                            {"faults", QJsonObject{{"discovery_delay_ms", delay_ms}}}});
}

TEST(LoginMainUnitClaims, ATwinOnAFirstRunGetsNoPasswordAndBothAreNamed) {
    LOGIN_TEST_IN_PRIVATE_NETWORK([](const QStringList& console) {
        EXPECT_TRUE(console.contains(QStringLiteral("main unit ambiguous")));
        EXPECT_FALSE(console.contains(QStringLiteral("normal login failed")));
    });
    // The real unit answers 0.3 s after the twin.
    test::UnitsimProcess mesh(test::mesh_of({main_unit("twin", "127.0.0.2", SSH_PORT + 1, 0),
                                             main_unit("main", "127.0.0.1", SSH_PORT, 300)}),
                              test::on_the_discovery_port());
    mesh.start();

    QList<qrxv2::UnitInfo> named;
    int shown = 0;
    assistant::set_main_unit_ambiguous_display(
        [&](QWidget*, const QList<qrxv2::UnitInfo>& claimants) {
            ++shown;
            named = claimants;
        });
    MainWindow window;
    window.show();
    window.startup_discovery().wait();
    const Ui_MainWindow& ui = window.form();
    QTest::keyClicks(ui.lineEdit, OWNER);
    QTest::keyClicks(ui.lineEdit_2, PASSWORD);
    EXPECT_EQ(window.login(), MainWindow::LoginOutcome::main_unit_ambiguous);
    assistant::set_main_unit_ambiguous_display({});

    EXPECT_EQ(shown, 1);
    QStringList addresses;
    for (const qrxv2::UnitInfo& unit : named)
        addresses << assistant::Main_unit_ambiguous::address_of(unit);
    addresses.sort();
    EXPECT_EQ(addresses, (QStringList{QStringLiteral("127.0.0.1:%1").arg(SSH_PORT),
                                      QStringLiteral("127.0.0.2:%1").arg(SSH_PORT + 1)}));
    // Neither unit was asked to take a password, accepted or refused.
    EXPECT_EQ(mesh.count_lines("login accepted"), 0);
    EXPECT_EQ(mesh.count_lines("login refused"), 0) << mesh.output_lines().join('\n').toStdString();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(ui.pushButton->isEnabled());
    EXPECT_EQ(ui.lineEdit_2->text(), PASSWORD) << "the owner can try again as typed";

    // The owner unplugs the twin and tries again: the login asks the network again and finds the
    // real unit alone.
    mesh.stop();
    test::UnitsimProcess alone(test::mesh_of({main_unit("main", "127.0.0.1", SSH_PORT, 0)}),
                               test::on_the_discovery_port());
    alone.start();
    EXPECT_EQ(window.login(), MainWindow::LoginOutcome::success);
    EXPECT_TRUE(alone.wait_for_line("login accepted"));

    // The real dialog says the same: both addresses, and what to do.
    assistant::Main_unit_ambiguous dialog(&window, named);
    EXPECT_TRUE(dialog.ui.addresses->text().contains(QStringLiteral("127.0.0.2")));
    EXPECT_TRUE(dialog.ui.addresses->text().contains(QStringLiteral("127.0.0.1")));
    EXPECT_TRUE(dialog.ui.message_label->text().contains(QStringLiteral("posing")));
    EXPECT_TRUE(dialog.ui.label_2->text().contains(QStringLiteral("Unplug")));
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w != &window && w->isVisible())
            w->close();
    }
}

}  // namespace
