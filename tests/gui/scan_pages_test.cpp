// The scan pages against a simulated mesh over real broadcast: which result page follows, the
// count and its text, what the wizard state keeps across scans, the console lines, and how the
// result step waits for both the scan worker and the ticker. Every test runs in a private
// network namespace of its own.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProgressBar>
#include <QTest>

#include <atomic>
#include <optional>
#include <thread>

#include "import_bin.h"
#include "pages_support.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/compat/udp_socket.h"
#include "scan.h"
#include "support/private_network.h"
#include "support/qsn_peer.h"
#include "support/unitsim_process.h"
#include "wizard/global_vars.h"
#include "wizard/trust.h"
#include "wizard/update_plan.h"
#include "worker_threads.h"

using pages_test::ConsoleCapture;
using pages_test::page_of;
using pages_test::TestClock;
using pages_test::wait_for_page;
using pages_test::WorkersEnded;
using qrxv2::UnitInfo;
using wizard::global_vars;

namespace {

// LingeringPeer binds this port itself; the simulated meshes take theirs from
// test::on_the_discovery_port().
constexpr quint16 DISCOVERY_PORT = 20002;
// The first of the three lines that a finished scan prints; the main unit's line and the
// satellites' list follow it.
const QString TIMEOUT_LINE = QStringLiteral("QSN client timeout");

QJsonObject unit(const QString& name, const QString& role, const QString& model,
                 const QString& hardware, int ssh_port, const QJsonObject& more = {}) {
    // The address and the port go in after `more` is copied, so they replace keys of the same name
    // there; a row that wants a different port in the reply has to use the "faults" entry.
    QJsonObject extra = more;
    extra.insert(QStringLiteral("ip"), QStringLiteral("127.0.0.1"));
    extra.insert(QStringLiteral("qrx_port"), ssh_port);
    return test::mesh_unit(name, role, model, hardware, extra);
}

// Built with the address that unit() gives, so the result can stand for the unit of the same
// model, hardware and port.
UnitInfo info(const QString& model, const QString& hardware, int ssh_port) {
    return UnitInfo{QStringLiteral("127.0.0.1"), model, hardware, ssh_port};
}

// A simulated mesh answering broadcasts on the discovery port inside the namespace.
std::unique_ptr<test::UnitsimProcess> start_mesh(const QList<QJsonObject>& units) {
    // The caller owns the mesh and keeps the pointer for as long as the units are to answer; the
    // ScanAgain tests switch units off by resetting it.
    auto mesh =
        std::make_unique<test::UnitsimProcess>(test::mesh_of(units), test::on_the_discovery_port());
    mesh->start();
    return mesh;
}

// ---------------------------------------------------------------------------------------------
struct ScanRow {
    // Becomes part of the GoogleTest name and of the screenshot's file name, so it must be unique
    // and made of letters, digits and underscores. The test body also compares it, to know which
    // row expects a line about skipped datagrams.
    const char* name;
    QList<QJsonObject> units;
    // When empty, the test leaves fap_info untouched.
    std::optional<UnitInfo> main_at_login;  // what the login step left in fap_info
    QList<QByteArray> stored_before;        // replies kept from earlier scans of the run
    int stored_after;                       // every distinct reply text, odd ones included
    bool found;                             // Scan_found, else Scan_again
    // K7 units that can be updated, the main unit included. In the hardware 4.0 row the main unit
    // and the attic give 2, while the hall is listed in re_line but not counted.
    int count;
    QString fap_line;
    QString re_line;
};

// The printed form of info("K7", "1.0", 10022). It stays above SCAN_ROWS, whose rows copy it while
// they are initialised.
const QString K7_MAIN = QStringLiteral("['127.0.0.1', 'K7', '1.0', 10022]");

// The stored and the counted numbers differ on purpose. With a K9 main unit and a K5 satellite,
// both replies are stored (2) but neither counts (0), so Scan_again follows. In the last row the
// five earlier replies add nothing to the count: 5 plus the main unit and the attic make 7 stored,
// and just those two units are counted.
const ScanRow SCAN_ROWS[] = {
    {"main_unit_only",
     {unit("main", "master", "K7", "1.0", 10022)},
     info("K7", "1.0", 10022),
     {},
     1,
     true,
     1,
     K7_MAIN,
     "[]"},
    {"main_of_other_model_and_no_k7_satellite",
     {unit("main", "master", "K9", "1.0", 10022), unit("garage", "slave", "K5", "1.0", 10023)},
     info("K9", "1.0", 10022),
     {},
     2,
     false,
     0,
     "['127.0.0.1', 'K9', '1.0', 10022]",
     "[['127.0.0.1', 'K5', '1.0', 10023]]"},
    {"satellite_of_hardware_4_recorded_not_counted",
     {unit("main", "master", "K7", "1.0", 10022), unit("hall", "slave", "K7", "4.0", 10023),
      unit("attic", "slave", "K7", "2.0", 10024)},
     info("K7", "1.0", 10022),
     {},
     3,
     true,
     2,
     K7_MAIN,
     "[['127.0.0.1', 'K7', '4.0', 10023], ['127.0.0.1', 'K7', '2.0', 10024]]"},
    {"main_of_supported_model_replaces_other_model",
     {unit("old", "master", "K9", "1.0", 10022), unit("main", "master", "K7", "3.0", 10023)},
     info("K9", "1.0", 10022),
     {},
     2,
     true,
     1,
     "['127.0.0.1', 'K7', '3.0', 10023]",
     "[]"},
    {"odd_replies_skipped_others_kept",
     {unit("main", "master", "K7", "1.0", 10022),
      unit("mute", "slave", "K7", "1.0", 10023,
           {{"faults", QJsonObject{{"discovery", "not_json"}}}}),
      unit("portless", "slave", "K7", "2.0", 10024,
           {{"faults",
             QJsonObject{{"discovery_result", QJsonObject{{"qrx_port", QJsonArray{"abc"}}}}}}}),
      unit("attic", "slave", "K7", "3.0", 10025)},
     info("K7", "1.0", 10022),
     {"not json", "[1, 2]", R"({"error_code": 0, "result": [1]})",
      R"({"error_code": 0, "result": {"ip": "127.0.0.9", "device_model": "K7",
          "hardware_version": "1.0", "role": "repeater"}})",
      R"({"error_code": 3, "result": {"ip": "127.0.0.8", "device_model": "K7",
          "hardware_version": "1.0", "role": "slave"}})"},
     7,  // the two odd units' replies are skipped, not stored
     true,
     2,
     K7_MAIN,
     "[['127.0.0.1', 'K7', '3.0', 10025]]"},
};

class ScanResult : public ::testing::TestWithParam<ScanRow> {};

// Takes one row through a whole scan: the state of earlier steps is set first, then the button
// starts the workers, and the count, the stored replies and the console are read once the result
// page is there.
TEST_P(ScanResult, PageCountStateAndConsole) {
    // Comes before the mesh and the pages, so that the broadcasts and the fixed discovery port
    // belong to this test's namespace.
    SARN_RUN_IN_PRIVATE_NETWORK();
    const ScanRow& row = GetParam();
    ConsoleCapture console;
    TestClock clock(TestClock::Mode::free);
    const auto mesh = start_mesh(row.units);
    if (row.main_at_login)
        global_vars().set_fap_info(*row.main_at_login);
    for (const QByteArray& raw : row.stored_before) global_vars().append_scan_result(raw);

    Scan scan;
    scan.show();
    // Declared after the clock, the mesh and the page, so it is destroyed before them, also when a
    // failed ASSERT leaves the test early.
    WorkersEnded ended{clock};
    pages_test::screenshot(&scan, QStringLiteral("scan"));
    QTest::mouseClick(scan.ui.pushButton, Qt::LeftButton);
    // No waiting here: the click is delivered synchronously, and the progress page is expected to
    // exist as soon as it returns.
    ASSERT_NE(page_of<Scan_progress>(&scan), nullptr);

    if (row.found) {
        Scan_found* found = wait_for_page<Scan_found>(&scan);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->ui.label_2->text(),
                  QStringLiteral("%1 Sarn K7 units found.").arg(row.count));
        EXPECT_TRUE(found->ui.pushButton->isEnabled());
        EXPECT_TRUE(found->isVisible());
        pages_test::screenshot(&scan, QStringLiteral("scan_found_%1").arg(row.name));
    } else {
        Scan_again* again = wait_for_page<Scan_again>(&scan);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(page_of<Scan_found>(&scan), nullptr);
        EXPECT_TRUE(again->isVisible());
        pages_test::screenshot(&scan, QStringLiteral("scan_again_%1").arg(row.name));
    }
    EXPECT_EQ(global_vars().device_model_num(), row.count);
    EXPECT_EQ(global_vars().scan_result_arr().size(), row.stored_after);
    // Skipped datagrams are named first, once per sender (here the mesh's one socket).
    QStringList lines = console.output_lines();
    // Whatever precedes the three closing lines is taken as lines about skipped datagrams: 4 lines
    // in the row with odd replies give 1, and 3 lines give 0.
    const qsizetype skipped_lines = lines.size() - 3;
    // The std::string makes this a comparison of characters; two `const char*` would be compared
    // by address.
    EXPECT_EQ(skipped_lines, row.name == std::string("odd_replies_skipped_others_kept") ? 1 : 0);
    // With fewer than three lines the difference is negative; the bound of 0 then keeps the whole
    // list, and the comparison below fails showing what was printed.
    lines = lines.mid(std::max<int>(0, int(skipped_lines)));
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(lines, (QStringList{TIMEOUT_LINE, row.fap_line, row.re_line}));
}

INSTANTIATE_TEST_SUITE_P(Meshes, ScanResult, ::testing::ValuesIn(SCAN_ROWS),
                         [](const auto& row) { return std::string(row.param.name); });

// The result step builds this page only for a count above 0; built for none, it offers no "Next".
TEST(ScanFound, CountOfNoneDisablesNext) {
    global_vars().set_device_model_num(0);
    Scan_found none;
    EXPECT_EQ(none.ui.label_2->text(), QStringLiteral("0 Sarn K7 units found."));
    EXPECT_FALSE(none.ui.pushButton->isEnabled());
    // The page takes its count while it is built, so the second case needs a new page made after
    // this call.
    global_vars().set_device_model_num(1);
    Scan_found one;
    EXPECT_EQ(one.ui.label_2->text(), QStringLiteral("1 Sarn K7 units found."));
    EXPECT_TRUE(one.ui.pushButton->isEnabled());
}

// ---------------------------------------------------------------------------------------------
// With the owner's account proven, the result page says which of the units found its roster has
// never accepted: found by their key exchanges alone, so no unit is sent a password.
TEST(ScanFound, SaysWhichUnitsAreNewToTheAccount) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    pages_test::FreshKnownHosts known_hosts;
    ConsoleCapture console;
    TestClock clock(TestClock::Mode::free);
    const QJsonObject main = unit("main", "master", "K7", "1.0", 10022);
    const QJsonObject hall = unit("hall", "slave", "K7", "2.0", 10023);
    const QJsonObject attic = unit("attic", "slave", "K7", "3.0", 10024);
    const QJsonObject loft = unit("loft", "slave", "K7", "2.0", 10025);
    const auto mesh = start_mesh({main, hall, attic, loft});
    const QString owner = QStringLiteral("5b9f3d6c0f3a4e2b8c1d7a9e0b2c4d6f");
    global_vars().set_owner(owner);
    global_vars().set_fap_info(info("K7", "1.0", 10022));
    // Earlier runs accepted the main unit and the hall.
    wizard::UpdatePlan known;
    // Lists the hall alone as a satellite, which leaves the attic and the loft unknown to the
    // roster: of the 4 units found, 2 are then new.
    known.satellites = {info("K7", "2.0", 10023)};
    const wizard::RosterCheckResult first =
        wizard::check_against_roster(owner, info("K7", "1.0", 10022), known);
    // Nothing has been accepted yet, so the main unit must be reported as new; the next statement
    // dereferences it.
    ASSERT_TRUE(first.new_main_unit.has_value());
    // The returned id is kept because the attic and the loft are later accepted into this same
    // mesh.
    const QString mesh_id = wizard::accept_units(
        owner, {}, QList<wizard::NewUnit>{*first.new_main_unit} + first.new_units);

    Scan scan;
    scan.show();
    WorkersEnded ended{clock};
    QTest::mouseClick(scan.ui.pushButton, Qt::LeftButton);
    Scan_found* found = wait_for_page<Scan_found>(&scan);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->ui.label_2->text(), QStringLiteral("4 Sarn K7 units found."));
    EXPECT_TRUE(found->new_units_label()->isVisible());
    EXPECT_EQ(found->new_units_label()->text(),
              QStringLiteral("2 of them are new to this account: 127.0.0.1:10024, "
                             "127.0.0.1:10025.\nYou are asked whether to accept them before "
                             "the update."));
    // Each simulated unit keeps its own status file, so the check covers both the roster check
    // made above by the test and the one behind the result page.
    for (const char* name : {"main", "hall", "attic", "loft"}) {
        QFile status(QDir(mesh->state_dir()).filePath(QStringLiteral("%1/status.json").arg(name)));
        // A file that cannot be opened gives an empty object, and a missing count reads as 0.
        const QJsonObject unit_status = status.open(QIODevice::ReadOnly)
                                            ? QJsonDocument::fromJson(status.readAll()).object()
                                            : QJsonObject();
        EXPECT_EQ(unit_status.value("password_attempts").toInt(0), 0) << name;
    }
    EXPECT_TRUE(console.error_lines().isEmpty()) << console.error_lines().join('\n').toStdString();
    pages_test::screenshot(&scan, QStringLiteral("scan_found_new_units"));

    // Once the account has them all, the next scan's page says nothing of new units.
    const wizard::RosterCheckResult now = wizard::check_against_roster(
        owner, info("K7", "1.0", 10022), wizard::plan_update(global_vars()));
    // The plan now comes from the scan's results, with three satellites; the hall is already
    // accepted, so the attic and the loft remain, the same 2 that the label named.
    ASSERT_EQ(now.new_units.size(), 2);
    wizard::accept_units(owner, mesh_id, now.new_units);
    QTest::mouseClick(found->ui.pushButton_2, Qt::LeftButton);
    // The search starts at the new progress page inside `found`. Starting at `found` would return
    // that page itself, since page_of looks at its root first.
    Scan_found* again = wait_for_page<Scan_found>(page_of<Scan_progress>(found));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->ui.label_2->text(), QStringLiteral("4 Sarn K7 units found."));
    // The label object exists on this page too; only its visibility tells that there is nothing
    // new to report.
    EXPECT_FALSE(again->new_units_label()->isVisible());
}

// ---------------------------------------------------------------------------------------------
// "Scan again" keeps everything: a satellite switched off since the first scan is still counted,
// and replies heard again are not stored twice.
TEST(ScanAgain, SwitchedOffSatelliteStillCountedRepliesStoredOnce) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    ConsoleCapture console;
    TestClock clock(TestClock::Mode::free);
    const QJsonObject main = unit("main", "master", "K7", "1.0", 10022);
    const QJsonObject hall = unit("hall", "slave", "K7", "2.0", 10023);
    const QJsonObject attic = unit("attic", "slave", "K7", "3.0", 10024);
    auto mesh = start_mesh({main, hall, attic});
    global_vars().set_fap_info(info("K7", "1.0", 10022));

    Scan scan;
    scan.show();
    WorkersEnded ended{clock};
    QTest::mouseClick(scan.ui.pushButton, Qt::LeftButton);
    Scan_found* first = wait_for_page<Scan_found>(&scan);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ui.label_2->text(), QStringLiteral("3 Sarn K7 units found."));
    // A copy taken before the second scan, to compare the store's content and order with
    // afterwards.
    const QList<QByteArray> stored = global_vars().scan_result_arr();
    ASSERT_EQ(stored.size(), 3);

    // The old mesh has to go before the new one is made: in a plain assignment start_mesh would
    // run first, while the old process still held the same ports.
    mesh.reset();  // the attic unit is switched off
    mesh = start_mesh({main, hall});
    QTest::mouseClick(first->ui.pushButton_2, Qt::LeftButton);
    Scan_progress* second_progress = page_of<Scan_progress>(first);
    ASSERT_NE(second_progress, nullptr);
    // Searched from the second progress page, because a search from `scan` or `first` would find
    // the first result page again.
    Scan_found* second = wait_for_page<Scan_found>(second_progress);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->isVisible());
    // `first` is an ancestor of `second`, and a Qt widget is visible only while its ancestors are.
    // The old page therefore stays shown itself and hides just its frame.
    EXPECT_FALSE(first->ui.frame->isVisible());
    EXPECT_EQ(second->ui.label_2->text(), QStringLiteral("3 Sarn K7 units found."));
    // The main unit and the hall answer with the same texts as before, so the store stays at 3
    // instead of growing to 5.
    EXPECT_EQ(global_vars().scan_result_arr(), stored);
    const QList<UnitInfo> satellites{info("K7", "2.0", 10023), info("K7", "3.0", 10024)};
    EXPECT_EQ(global_vars().re_info(), satellites);

    const QString re_line =
        QStringLiteral("[['127.0.0.1', 'K7', '2.0', 10023], ['127.0.0.1', 'K7', '3.0', 10024]]");
    // Three lines for each scan. The second scan's list still names the attic, which no longer
    // answers, because it is worked out from the stored replies.
    EXPECT_EQ(console.output_lines(),
              (QStringList{TIMEOUT_LINE, K7_MAIN, re_line, TIMEOUT_LINE, K7_MAIN, re_line}));
    pages_test::screenshot(&scan, QStringLiteral("scan_found_after_scan_again"));
}

// From "no unit found", "Scan Again" finds the satellite that has come up meanwhile, and "Next"
// leads on to the import page.
TEST(ScanAgain, NothingFoundThenFoundThenNext) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    ConsoleCapture console;
    TestClock clock(TestClock::Mode::free);
    const QJsonObject main = unit("main", "master", "K9", "1.0", 10022);
    auto mesh = start_mesh({main});
    global_vars().set_fap_info(info("K9", "1.0", 10022));

    Scan scan;
    scan.show();
    WorkersEnded ended{clock};
    QTest::mouseClick(scan.ui.pushButton, Qt::LeftButton);
    Scan_again* again = wait_for_page<Scan_again>(&scan);
    ASSERT_NE(again, nullptr);

    mesh.reset();
    // The main unit is still a K9 and does not count, so the hall alone makes the expected count
    // of 1.
    mesh = start_mesh({main, unit("hall", "slave", "K7", "1.0", 10023)});
    QTest::mouseClick(again->ui.pushButton, Qt::LeftButton);
    // There has been no Scan_found in this run, so searching from the "no unit found" page cannot
    // return an older one.
    Scan_found* found = wait_for_page<Scan_found>(again);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->ui.label_2->text(), QStringLiteral("1 Sarn K7 units found."));
    ASSERT_TRUE(found->ui.pushButton->isEnabled());

    QTest::mouseClick(found->ui.pushButton, Qt::LeftButton);
    Import_bin* import = page_of<Import_bin>(found);
    ASSERT_NE(import, nullptr);
    EXPECT_TRUE(import->isVisible());
    // Two scans of three lines each; moving on to the import page prints nothing.
    EXPECT_EQ(console.output_lines().size(), 6);
}

// ---------------------------------------------------------------------------------------------
// The result page follows only once both the scan worker and the ticker have ended.

// Records every value the progress bar takes.
struct BarValues {
    QList<int> values;
    // Made right after the click, before the test processes events, so the ticker's first value,
    // 0, is caught. valueChanged is emitted only for a value that differs from the current one, so
    // setting the same value twice leaves one entry.
    explicit BarValues(QProgressBar* bar) {
        QObject::connect(bar, &QProgressBar::valueChanged, [this](int v) { values << v; });
    }
};

TEST(ScanTicker, ScanEndsFirstTickerLeavesAtItsNextCheck) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    ConsoleCapture console;
    // Holds the ticker in its first sleep, so that the scan worker is sure to end first.
    TestClock clock(TestClock::Mode::held);
    const auto mesh = start_mesh({unit("main", "master", "K7", "1.0", 10022)});
    global_vars().set_fap_info(info("K7", "1.0", 10022));

    Scan scan;
    scan.show();
    WorkersEnded ended{clock};
    QTest::mouseClick(scan.ui.pushButton, Qt::LeftButton);
    Scan_progress* progress = page_of<Scan_progress>(&scan);
    ASSERT_NE(progress, nullptr);
    BarValues bar(progress->ui.progressBar);

    ASSERT_TRUE(pages_test::wait_until([] { return assistant::scan_progress_finished == 1; }));
    EXPECT_EQ(console.output_lines().size(), 3);
    // The condition cannot hold, so this simply processes events for 200 ms; its false result is
    // expected and ignored.
    pages_test::wait_until([] { return false; }, 200);  // deliver whatever has been posted
    EXPECT_EQ(page_of<Scan_found>(&scan), nullptr) << "the result page came before the ticker";
    pages_test::screenshot(&scan, QStringLiteral("scan_progress"));

    clock.release(2);  // the first tick, which sees the scan finished, then the closing pause
    ASSERT_NE(wait_for_page<Scan_found>(&scan), nullptr);
    // Two sleeps in place of the full 21 show that the ticker left its loop at the first check
    // after the scan had ended.
    EXPECT_EQ(clock.sleeps(), 2);
    // The bar jumps from 0 to 100 without the steps of 5 between them.
    EXPECT_EQ(bar.values, (QList<int>{0, 100}));
}

// A discovery peer that keeps answering, so the scan runs until the test lets it end.
class LingeringPeer {
public:
    // The socket is bound before the constructor returns, so a query sent later waits in it even
    // if the thread has not yet reached its receive. The thread starts last, once everything that
    // serve() uses is ready.
    explicit LingeringPeer(QByteArray reply) : reply_(std::move(reply)) {
        socket_.set_reuse_address(true);
        socket_.bind(QStringLiteral("0.0.0.0"), DISCOVERY_PORT);
        socket_.set_receive_timeout(120);
        thread_ = std::thread([this] { serve(); });
    }
    // stop() does not interrupt receive_from, so if no query has come, the join lasts until that
    // call returns.
    ~LingeringPeer() {
        stop();
        thread_.join();
    }
    // May be called more than once: the test calls it to let the scan end, and the destructor
    // calls it again. serve() notices it after its current pause of 200 ms at the latest.
    void stop() { stopped_ = true; }

private:
    // Waits for one query, then repeats the same reply to its sender. The pause between replies
    // has to stay shorter than the scan's receive timeout, or the scan would end before stop().
    void serve() {
        QByteArray buf(2048, '\0');
        try {
            const auto query = socket_.receive_from(buf.data(), buf.size());
            const QByteArray datagram = test::QsnPeer::datagram(reply_);
            while (!stopped_) {
                socket_.send_to(datagram.constData(), datagram.size(), query.host, query.port);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        } catch (const std::exception& e) {
            // An exception leaving the thread's function would terminate the whole program, so it
            // is turned into a failure of this test.
            ADD_FAILURE() << "lingering peer: " << e.what();
        }
    }

    QByteArray reply_;
    qrxv2::compat::UdpSocket socket_;
    // Atomic because the test's thread writes it while the peer's thread reads it.
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

TEST(ScanTicker, TickerEndsFirstBarStaysFullUntilTheScanEnds) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    ConsoleCapture console;
    TestClock clock(TestClock::Mode::free);
    global_vars().set_fap_info(info("K7", "1.0", 10022));
    // Stands in for a mesh, since it needs the discovery port for itself. Only a satellite
    // answers; the main unit is known from fap_info alone.
    LingeringPeer peer(R"({"error_code": 0, "result": {"ip": "127.0.0.1", "device_model": "K7",
        "hardware_version": "2.0", "role": "slave", "qrx_port": [10023]}})");

    Scan scan;
    scan.show();
    WorkersEnded ended{clock};
    QTest::mouseClick(scan.ui.pushButton, Qt::LeftButton);
    Scan_progress* progress = page_of<Scan_progress>(&scan);
    ASSERT_NE(progress, nullptr);
    BarValues bar(progress->ui.progressBar);

    // All 20 ticks and the closing pause, while the peer keeps the scan going.
    ASSERT_TRUE(pages_test::wait_until([&] { return clock.sleeps() == 21; }));
    pages_test::wait_until([] { return false; }, 200);
    EXPECT_EQ(progress->ui.progressBar->value(), 100);
    EXPECT_EQ(assistant::scan_progress_finished, 0);
    EXPECT_EQ(page_of<Scan_found>(&scan), nullptr) << "the result page came before the scan";
    // The free clock adds up the durations asked for without sleeping them: 20 ticks of 500 ms and
    // a pause of 200 ms make 10200 ms.
    EXPECT_EQ(clock.slept(), std::chrono::milliseconds(20 * 500 + 200));
    QList<int> expected;
    // One value for each of the 20 ticks, 0 to 95 in steps of 5; the 100 added after the loop is
    // the full bar.
    for (int v = 0; v <= 95; v += 5) expected << v;
    expected << 100;
    EXPECT_EQ(bar.values, expected);

    // With no more replies the scan runs into its timeout and ends, the last thing the result page
    // was waiting for.
    peer.stop();
    Scan_found* found = wait_for_page<Scan_found>(&scan);
    ASSERT_NE(found, nullptr);
    // The main unit from the login step plus the satellite, which counts once however often its
    // reply arrived.
    EXPECT_EQ(found->ui.label_2->text(), QStringLiteral("2 Sarn K7 units found."));
    EXPECT_EQ(progress->ui.progressBar->value(), 100);
}

}  // namespace
