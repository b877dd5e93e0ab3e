// A main unit that was reset or replaced shows a host key the account has never had. The login
// window asks its owner (with the key's fingerprint) instead of calling it a wrong password or a
// changed key: cancelling changes nothing and sends no password, accepting records the key as a
// mesh of the account, pins it at the address and logs in.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTest>

#include "login_netns.h"
#include "mainwindow.h"
#include "new_units_dialog.h"
#include "qrx_tools/qrxv2/proto/qrx/known_hosts.h"
#include "support/unitsim_process.h"

namespace {

const QString OWNER = QStringLiteral("owner@example.com");
const QString PASSWORD = QStringLiteral("Right horse 7");
constexpr int SSH_PORT = 10022;

QByteArray known_hosts() {
    QFile file(qrxv2::known_hosts_path());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

MainWindow::LoginOutcome log_in(MainWindow& window) {
    window.show();
    window.startup_discovery().wait();
    const Ui_MainWindow& ui = window.form();
    QTest::keyClicks(ui.lineEdit, OWNER);
    QTest::keyClicks(ui.lineEdit_2, PASSWORD);
    return window.login();
}

void close_other_windows(const MainWindow& keep) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != &keep && w->isVisible())
            w->close();
}

TEST(LoginHostKey, AReplacedMainUnitIsNamedAndCanBeAccepted) {
    LOGIN_TEST_IN_PRIVATE_NETWORK([](const QStringList& console) {
        EXPECT_EQ(console.count(QStringLiteral("main unit not accepted")), 1);
        // The new key is never reported as a wrong password.
        EXPECT_FALSE(console.contains(QStringLiteral("normal login failed")));
    });

    test::UnitsimProcess mesh(test::mesh_of({test::mesh_unit("main", "master", "K7", "1.0",
                                                             {{"ip", "127.0.0.1"},
                                                              {"qrx_port", SSH_PORT},
                                                              {"owner_email", OWNER},
                                                              {"password", PASSWORD},
                                                              {"reboot_seconds", 0}})}),
                              test::on_the_discovery_port());
    mesh.start();
    {
        MainWindow first;
        ASSERT_EQ(log_in(first), MainWindow::LoginOutcome::success);
        close_other_windows(first);
    }
    ASSERT_TRUE(mesh.wait_for_line("login accepted"));
    const QByteArray first_store = known_hosts();
    mesh.give_new_host_key("main");

    std::vector<wizard::TrustRequest> asked;
    bool accept = false;
    assistant::set_new_units_confirmation([&](QWidget*, const wizard::TrustRequest& r) {
        asked.push_back(r);
        return accept;
    });
    MainWindow second;
    const Ui_MainWindow& ui = second.form();

    // Cancel: nothing changes, no password goes out, and no false "wrong password" display.
    EXPECT_EQ(log_in(second), MainWindow::LoginOutcome::main_unit_not_accepted);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, wizard::TrustRequest::Kind::new_main_unit);
    ASSERT_EQ(asked[0].units.size(), 1);
    EXPECT_EQ(asked[0].units[0].unit.ip, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(asked[0].units[0].unit.qrx_port, SSH_PORT);
    EXPECT_TRUE(asked[0].units[0].fingerprint.startsWith("SHA256:"));
    EXPECT_TRUE(ui.error_label_2->isHidden());
    EXPECT_EQ(known_hosts(), first_store);
    EXPECT_EQ(mesh.count_lines("login accepted"), 0) << "the restarted unit was sent a password";

    // Accept: the key is recorded for the account and at the address, and the login goes through.
    accept = true;
    ui.lineEdit->clear();
    ui.lineEdit_2->clear();
    EXPECT_EQ(log_in(second), MainWindow::LoginOutcome::success);
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_NE(known_hosts(), first_store);
    EXPECT_TRUE(known_hosts().contains(asked[1].units[0].key));
    EXPECT_TRUE(mesh.wait_for_line("login accepted"));
    close_other_windows(second);
}

}  // namespace
