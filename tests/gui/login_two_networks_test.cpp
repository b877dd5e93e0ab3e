// The login window on a computer with two networks: the mesh behind mesh0, the default route on
// wan0, where nothing answers. The start-up discovery and the login's own find the main unit
// behind mesh0, the owner logs in, and the scan that follows finds the satellite there too.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "login_netns.h"
#include "mainwindow.h"
#include "pages_support.h"
#include "support/mesh_behind_interface.h"
#include "support/unitsim_process.h"
#include "wizard/discovery_runs.h"
#include "wizard/global_vars.h"
#include "wizard/scan_rules.h"

namespace {

// Drives a real MainWindow by key and mouse events against a simulated master and slave, then
// reads the shared wizard state to see what was found. The mesh has to run before the window is
// built, because the window starts a discovery. What the program printed is judged apart from
// this, by the callback given to the macro.
const QString OWNER = QStringLiteral("owner@example.com");
const QString PASSWORD = QStringLiteral("Right horse 7");
constexpr int SSH_PORT = 10022;

TEST(LoginTwoNetworks, TheMainUnitBehindAnInterfaceThatIsNotTheDefaultRouteIsFound) {
    LOGIN_TEST_IN_PRIVATE_NETWORK([](const QStringList& console) {
        const QStringList lines = login_test::without_lookup_lines(console);
        const QString main_unit = QStringLiteral("['%1', 'K7', '1.0', %2]")
                                      .arg(test::MeshBehindInterface::MESH_ADDRESS)
                                      .arg(SSH_PORT);
        // The whole list is compared, so order counts and an extra line, such as "QSN client
        // timeout", fails too.
        EXPECT_EQ(lines, (QStringList{main_unit, "fap exist", "login success"}))
            << console.join('\n').toStdString();
    });

    // Both units share one address and differ by port: 10022 for the master, 10023 for the slave.
    const auto unit = [](const char* name, const char* role, int port) {
        return test::mesh_unit(name, role, "K7", "1.0",
                               {{"ip", test::MeshBehindInterface::MESH_ADDRESS},
                                {"qrx_port", port},
                                {"owner_email", OWNER},
                                {"password", PASSWORD}});
    };
    test::MeshBehindInterface mesh;
    const QString failed = mesh.start(
        test::mesh_of({unit("main", "master", SSH_PORT), unit("hall", "slave", SSH_PORT + 1)}));
    ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();

    MainWindow window;
    window.show();
    ASSERT_TRUE(pages_test::activate(&window));
    // Ends the start-up discovery before the click, so that it cannot overlap the login's own.
    window.startup_discovery().wait();
    const Ui_MainWindow& ui = window.form();
    QTest::keyClicks(ui.lineEdit, OWNER);
    QTest::keyClicks(ui.lineEdit_2, PASSWORD);
    QTest::mouseClick(ui.pushButton, Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_FALSE(window.isVisible()) << "the login did not succeed";

    wizard::GlobalVars& state = wizard::global_vars();
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(state.fap_info().has_value());
    EXPECT_EQ(state.fap_info()->ip, test::MeshBehindInterface::MESH_ADDRESS);
    const wizard::UnitCollection scan = wizard::collect_replies(state);
    wizard::adopt_stored_replies(state);
    // Two units run, but only the slave is expected here; the master is in fap_info.
    ASSERT_EQ(state.re_info().size(), 1);
    EXPECT_EQ(state.re_info()[0].ip, test::MeshBehindInterface::MESH_ADDRESS);
    EXPECT_TRUE(scan.report.interfaces.contains(test::MeshBehindInterface::MESH_INTERFACE))
        << scan.report.interfaces.join(' ').toStdString();
    // Reached only if no ASSERT above has already returned.
    if (HasFailure())
        ADD_FAILURE() << "simulator log:\n" << mesh.output().toStdString();
}

}  // namespace
