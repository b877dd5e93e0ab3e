// The update run against a simulated mesh over real SSH: satellites in parallel, the main unit
// last, every image intact at every unit (read back from the simulator's status files), the end
// when the run says every unit has ended (the clock held: no tick of the bar is needed), the
// 200-second limit, and the reboot notice, which names the units that were not updated. The
// ticker and the run's limit run on a test clock, so the 200-second path takes moments. Every
// test runs in a private network namespace of its own.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTest>

#include <filesystem>
#include <optional>

#include "console.h"
#include "file_dialog.h"
#include "import_bin.h"
#include "new_units_dialog.h"
#include "pages_support.h"
#include "qrx_tools/qrxv2/proto/common/crc32.h"
#include "restart.h"
#include "scan.h"
#include "support/namespace_rerun.h"
#include "support/private_network.h"
#include "support/unitsim_process.h"
#include "update.h"
#include "upgrade.h"
#include "wizard/global_vars.h"
#include "wizard/trust.h"
#include "worker_threads.h"

using pages_test::ConsoleCapture;
using pages_test::page_of;
using pages_test::TestClock;
using pages_test::wait_until;
using pages_test::WorkersEnded;
using qrxv2::UnitInfo;
using wizard::global_vars;

namespace {

const QString OWNER = QStringLiteral("owner@example.com");
const QString PASSWORD = QStringLiteral("Mesh pass 7");
const QString DONE_HEADING = QStringLiteral("Sarn units will be rebooted to complete the update.");
const QString PARTLY_DONE_HEADING =
    QStringLiteral("Not every Sarn unit was updated; updated units will reboot.");

struct MeshUnit {
    QString name;
    QString role;
    QString model;
    QString hardware;
    QString ip;
    int ssh_port;
    QJsonObject faults = {};
    std::optional<int> announced_port = std::nullopt;  // a port where nothing listens

    UnitInfo info() const {
        return UnitInfo{ip, model, hardware, announced_port.value_or(ssh_port)};
    }
    QJsonObject description() const {
        return test::mesh_unit(name, role, model, hardware,
                               {{"ip", ip},
                                {"qrx_port", ssh_port},
                                {"owner_email", OWNER},
                                {"password", PASSWORD},
                                {"faults", faults}});
    }
};

// Slow answers keep each satellite's upload going long enough to see them run side by side.
const QJsonObject SLOW = {{"slow_answer_ms", 150}};

const MeshUnit MAIN{"main", "master", "K7", "1.0", "127.0.0.1", 10022};
const MeshUnit HALL{"hall", "slave", "K7", "2.0", "127.0.0.2", 10023, SLOW};
const MeshUnit ATTIC{"attic", "slave", "K7", "3.0", "127.0.0.3", 10024, SLOW};
const MeshUnit GARAGE{"garage", "slave", "K5", "1.0", "127.0.0.4", 10025};
const MeshUnit OLD{"old", "slave", "K7", "4.0", "127.0.0.5", 10026};

// A simulated mesh, a firmware image, and the wizard state as login and scan leave it (or, for
// a whole run of the wizard, as login alone leaves it).
class UpdateRunFixture {
public:
    enum class State { after_scan, after_login };

    explicit UpdateRunFixture(const QList<MeshUnit>& units, State as = State::after_scan) {
        QList<QJsonObject> descriptions;
        for (const MeshUnit& unit : units) descriptions << unit.description();
        const test::UnitsimOptions options = test::on_the_discovery_port();
        mesh = std::make_unique<test::UnitsimProcess>(test::mesh_of(descriptions), options);
        mesh->start();

        // Several chunks of 8156 bytes and a partial one.
        for (int i = 0; image.size() < 5 * 8156 + 1234; ++i)
            image += QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256);
        image_path = dir.file(QStringLiteral("K7 firmware v2.bin"));
        QFile file(image_path);
        if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size())
            throw std::runtime_error("cannot write the firmware image");

        auto& state = global_vars();
        for (const MeshUnit& unit : units) {
            if (unit.role == QLatin1String("master"))
                state.set_fap_info(unit.info());
            else if (as == State::after_scan)
                state.append_re_info(unit.info());
        }
        if (as == State::after_scan) {
            Scan_progress::get_scan_model_num();
            state.set_gl_my_file_path(image_path);
        }
        state.set_account(
            QString::fromLatin1(
                QCryptographicHash::hash(OWNER.toUtf8(), QCryptographicHash::Sha1).toHex()),
            PASSWORD);
        state.set_gl_my_file_path(image_path);
    }

    QJsonObject status(const MeshUnit& unit) const {
        QFile file(QDir(mesh->state_dir()).filePath(unit.name + QStringLiteral("/status.json")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }
    QString outcome(const MeshUnit& unit) const { return status(unit).value("outcome").toString(); }
    QDateTime time(const MeshUnit& unit, const char* key) const {
        return QDateTime::fromString(status(unit).value(QLatin1String(key)).toString(),
                                     Qt::ISODateWithMs);
    }

    // The whole image arrived and was stored unchanged.
    void expect_installed_intact(const MeshUnit& unit) const {
        const QJsonObject s = status(unit);
        EXPECT_EQ(s.value("outcome").toString(), QStringLiteral("installed"))
            << unit.name.toStdString();
        EXPECT_EQ(qint64(s.value("bytes_received").toDouble()), qint64(image.size()))
            << unit.name.toStdString();
        EXPECT_EQ(qint64(s.value("image_crc32").toDouble()), qint64(qrxv2::crc32(image)))
            << unit.name.toStdString();
        QFile stored(QDir(mesh->state_dir()).filePath(unit.name + QStringLiteral("/firmware.bin")));
        ASSERT_TRUE(stored.open(QIODevice::ReadOnly)) << unit.name.toStdString();
        EXPECT_EQ(stored.readAll(), image) << unit.name.toStdString();
    }

    test::TempDir dir;
    QByteArray image;
    QString image_path;
    std::unique_ptr<test::UnitsimProcess> mesh;
};

Update_progress* press_update(Update& page) {
    QTest::mouseClick(page.ui.pushButton, Qt::LeftButton);
    return page_of<Update_progress>(&page);
}

int count_of(const QStringList& lines, const QString& line) {
    return int(lines.count(line));
}

// The lines of one upload that finished, in their order.
void expect_finished_upload_lines(const QStringList& lines, const QString& ip) {
    const int start = int(lines.indexOf(QStringLiteral("update ip start : ") + ip));
    ASSERT_GE(start, 0) << ip.toStdString();
    const QRegularExpression reply(
        QStringLiteral("^dejson formal result:  \\{.*\"error_code\": \\d+.*\\}$"));
    const QRegularExpression finish(
        QStringLiteral("^update ip finish : %1  time: \\d+s$").arg(QRegularExpression::escape(ip)));
    const int done = int(lines.indexOf(finish));
    ASSERT_GT(done, start) << ip.toStdString();
    // The reply line of this upload lies between its start and finish lines.
    bool reply_between = false;
    for (int i = start + 1; i < done; ++i)
        reply_between = reply_between || reply.match(lines[i]).hasMatch();
    EXPECT_TRUE(reply_between) << ip.toStdString();
}

// The notice names these units under these words, each group as a line (or part of one).
bool notice_names(const Update_reboot& notice, const QString& group) {
    return notice.ui.label_3->text().contains(QStringLiteral(">") + group);
}

// ---------------------------------------------------------------------------------------------
TEST(UpdateRun, SatellitesTogetherThenTheMainUnitThenTheNotice) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    pages_test::FreshKnownHosts known_hosts;
    ConsoleCapture console;
    TestClock clock(TestClock::Mode::held);
    UpdateRunFixture run({MAIN, HALL, ATTIC, GARAGE, OLD});
    ASSERT_EQ(global_vars().device_model_num(), 3);

    Update page;
    page.show();
    WorkersEnded ended{clock};
    Update_progress* progress = press_update(page);
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->ui.progressBar->value(), 0);
    EXPECT_EQ(assistant::upgrade_fap, 1);

    pages_test::screenshot(&page, QStringLiteral("update_progress"));
    // The ticker never ticks (the clock is held): the run itself starts the main unit once both
    // satellites have finished, and ends when it has.
    Update_reboot* notice = pages_test::wait_for_page<Update_reboot>(&page);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(clock.sleeps(), 0);
    EXPECT_EQ(assistant::upgrade_finished_num, 3);
    EXPECT_EQ(assistant::upgrade_fap, 0);
    EXPECT_EQ(progress->ui.progressBar->value(), 100);

    // The notice of a complete update, exactly as the form has it.
    Update_reboot pristine;
    EXPECT_EQ(notice->ui.label->text(), DONE_HEADING);
    EXPECT_EQ(notice->ui.label_3->text(), pristine.ui.label_3->text());
    EXPECT_TRUE(notice->isVisible());
    pages_test::screenshot(&page, QStringLiteral("update_reboot"));

    for (const MeshUnit& unit : {MAIN, HALL, ATTIC}) run.expect_installed_intact(unit);
    for (const MeshUnit& unit : {GARAGE, OLD}) EXPECT_EQ(run.outcome(unit), QStringLiteral("idle"));
    // Side by side, and the main unit only after both.
    EXPECT_LT(run.time(HALL, "started_at"), run.time(ATTIC, "finished_at"));
    EXPECT_LT(run.time(ATTIC, "started_at"), run.time(HALL, "finished_at"));
    EXPECT_GE(run.time(MAIN, "started_at"), run.time(HALL, "finished_at"));
    EXPECT_GE(run.time(MAIN, "started_at"), run.time(ATTIC, "finished_at"));

    const QStringList lines = console.output_lines();
    // Both satellites start at once, each on its own thread: in either order, before anything else.
    QStringList first_two = lines.mid(0, 2);
    first_two.sort();
    EXPECT_EQ(first_two,
              (QStringList{"update ip start : 127.0.0.2", "update ip start : 127.0.0.3"}));
    for (const char* ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3"})
        expect_finished_upload_lines(lines, ip);
    EXPECT_EQ(count_of(lines, "start update fap"), 1);
    EXPECT_GT(lines.indexOf("update ip start : 127.0.0.1"), lines.indexOf("start update fap"));
    for (const char* ip : {"127.0.0.2", "127.0.0.3"})
        EXPECT_GT(lines.indexOf("start update fap"),
                  lines.indexOf(QRegularExpression(QStringLiteral("^update ip finish : ") + ip)));
    EXPECT_EQ(lines.size(), 10);
    EXPECT_TRUE(console.error_lines().isEmpty()) << console.error_lines().join('\n').toStdString();
}

// An unreachable satellite: the other one is updated, the main unit is held back, and the run
// ends as soon as the failure is known, without a tick; the notice names both units not updated,
// with port and reason.
TEST(UpdateRun, UnreachableSatelliteEndsTheRunAtOnceAndIsNamed) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    pages_test::FreshKnownHosts known_hosts;
    ConsoleCapture console;
    TestClock clock(TestClock::Mode::held);
    MeshUnit attic = ATTIC;
    attic.announced_port = 10099;
    UpdateRunFixture run({MAIN, HALL, attic});

    Update page;
    page.show();
    WorkersEnded ended{clock};
    Update_progress* progress = press_update(page);
    ASSERT_NE(progress, nullptr);
    Update_reboot* notice = pages_test::wait_for_page<Update_reboot>(&page);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(clock.sleeps(), 0);
    EXPECT_EQ(progress->ui.progressBar->value(), 100);

    EXPECT_EQ(notice->ui.label->text(), PARTLY_DONE_HEADING);
    EXPECT_TRUE(notice_names(*notice, "Failed: 127.0.0.3:10099 (connection)<"))
        << notice->ui.label_3->text().toStdString();
    EXPECT_TRUE(notice_names(*notice, "Held back on purpose: 127.0.0.1:10022<"));
    EXPECT_FALSE(notice->ui.label_3->text().contains("127.0.0.2"));
    EXPECT_EQ(notice->ui.pushButton->text(), QStringLiteral("Update Again"));
    EXPECT_TRUE(notice->ui.pushButton->isVisible());
    pages_test::screenshot(&page, QStringLiteral("update_reboot_not_every_unit"));

    run.expect_installed_intact(HALL);
    EXPECT_EQ(run.outcome(MAIN), QStringLiteral("idle"));
    EXPECT_EQ(run.outcome(attic), QStringLiteral("idle"));
    const QStringList lines = console.output_lines();
    expect_finished_upload_lines(lines, "127.0.0.2");
    EXPECT_EQ(count_of(lines, "update ip start : 127.0.0.3"), 1);
    EXPECT_FALSE(lines.join('\n').contains("update ip finish : 127.0.0.3"));
    EXPECT_EQ(count_of(lines, "start update fap"), 0);
    EXPECT_EQ(count_of(lines, "update ip start : 127.0.0.1"), 0);
    const QStringList errors = console.error_lines();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].startsWith("update ip failed : 127.0.0.3 : ")) << errors[0].toStdString();
}

// A satellite that drops the connection in the middle of its image: its upload ends at once (the
// ticker is still held) with an error line, while the other satellite's upload carries on intact.
TEST(UpdateRun, SatelliteClosingMidTransferFailsAtOnceAndTheOtherIsUndisturbed) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    pages_test::FreshKnownHosts known_hosts;
    ConsoleCapture console;
    TestClock clock(TestClock::Mode::held);
    MeshUnit dropping_attic = ATTIC;
    dropping_attic.faults = {{"close_after_chunk", QJsonObject{{"chunk", 2}, {"opcode", 0xC407}}}};
    UpdateRunFixture run({MAIN, HALL, dropping_attic});

    Update page;
    page.show();
    WorkersEnded ended{clock};
    ASSERT_NE(press_update(page), nullptr);
    ASSERT_TRUE(wait_until(
        [&] { return assistant::upgrade_finished_num == 1 && !console.error_lines().isEmpty(); }));
    EXPECT_EQ(clock.sleeps(), 0) << "the failure waited for the ticker";
    const QStringList errors = console.error_lines();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].startsWith("update ip failed : 127.0.0.3 : ")) << errors[0].toStdString();

    Update_reboot* notice = pages_test::wait_for_page<Update_reboot>(&page);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(clock.sleeps(), 0);
    EXPECT_TRUE(notice_names(*notice, "Failed: 127.0.0.3:10024 ("))
        << notice->ui.label_3->text().toStdString();
    EXPECT_TRUE(notice_names(*notice, "Held back on purpose: 127.0.0.1:10022<"));
    run.expect_installed_intact(HALL);
    EXPECT_EQ(run.outcome(MAIN), QStringLiteral("idle"));
}

// One satellite fails and another refuses the image: the notice names both, each under its
// word, and the main unit that waited for them in vain, but not the satellite that took it.
TEST(UpdateRun, FailedAndRefusedSatellitesAreNamedApart) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    pages_test::FreshKnownHosts known_hosts;
    ConsoleCapture console;
    TestClock clock(TestClock::Mode::held);
    MeshUnit refusing_hall = HALL;
    refusing_hall.faults = {{"upgrade_error", QJsonObject{{"error_code", 7}}}};
    MeshUnit dropping_attic = ATTIC;
    dropping_attic.faults = {{"close_after_chunk", QJsonObject{{"chunk", 2}, {"opcode", 0xC407}}}};
    const MeshUnit loft{"loft", "slave", "K7", "2.0", "127.0.0.6", 10027};
    UpdateRunFixture run({MAIN, refusing_hall, dropping_attic, loft});

    Update page;
    page.show();
    WorkersEnded ended{clock};
    ASSERT_NE(press_update(page), nullptr);
    Update_reboot* notice = pages_test::wait_for_page<Update_reboot>(&page);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(clock.sleeps(), 0);
    pages_test::screenshot(&page, QStringLiteral("update_reboot_failed_and_refused"));

    const QString text = notice->ui.label_3->text();
    EXPECT_EQ(notice->ui.label->text(), PARTLY_DONE_HEADING);
    EXPECT_TRUE(notice_names(*notice, "Refused the image: 127.0.0.2:10023 (error_code 7)<"))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QRegularExpression(
        R"(>Failed: 127\.0\.0\.3:10024 \([a-z ]+\)   Held back on purpose: 127\.0\.0\.1:10022<)")))
        << text.toStdString();
    EXPECT_FALSE(text.contains("127.0.0.6"));
    run.expect_installed_intact(loft);
    EXPECT_EQ(run.outcome(refusing_hall), QStringLiteral("install_failed"));
    EXPECT_EQ(run.outcome(MAIN), QStringLiteral("idle"));
}

// A satellite new to the account's roster, refused in the new-units question: it gets no password
// and leaves the run, so the main unit and the accepted satellites are updated without waiting
// for it, and the notice names it as not accepted.
TEST(UpdateRun, ARefusedNewSatelliteGetsNoPasswordAndHoldsNobodyBack) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    pages_test::FreshKnownHosts known_hosts;
    ConsoleCapture console;
    TestClock clock(TestClock::Mode::held);
    const MeshUnit stranger{"stranger", "slave", "K7", "2.0", "127.0.0.6", 10027};
    UpdateRunFixture run({MAIN, HALL, stranger, ATTIC});
    ASSERT_EQ(global_vars().device_model_num(), 4);
    // The owner's mesh as earlier runs recorded it: the main unit, the hall and the attic.
    const QString owner = QString::fromLatin1(
        QCryptographicHash::hash(OWNER.toUtf8(), QCryptographicHash::Md5).toHex());
    global_vars().set_owner(owner);
    wizard::UpdatePlan known;
    known.satellites = {HALL.info(), ATTIC.info()};
    const wizard::RosterCheckResult first = wizard::check_against_roster(owner, MAIN.info(), known);
    ASSERT_TRUE(first.new_main_unit.has_value());
    ASSERT_EQ(first.new_units.size(), 2);
    wizard::accept_units(owner, {}, QList<wizard::NewUnit>{*first.new_main_unit} + first.new_units);

    QList<wizard::TrustRequest> asked;
    assistant::set_new_units_confirmation([&asked](QWidget*, const wizard::TrustRequest& request) {
        asked << request;
        return false;
    });
    Update page;
    page.show();
    WorkersEnded ended{clock};
    ASSERT_NE(press_update(page), nullptr);
    Update_reboot* notice = pages_test::wait_for_page<Update_reboot>(&page);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(clock.sleeps(), 0);

    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].kind, wizard::TrustRequest::Kind::new_units);
    ASSERT_EQ(asked[0].units.size(), 1);
    EXPECT_EQ(asked[0].units[0].unit, stranger.info());
    EXPECT_EQ(run.status(stranger).value("password_attempts").toInt(-1), 0);
    EXPECT_EQ(run.outcome(stranger), QStringLiteral("idle"));
    for (const MeshUnit& unit : {MAIN, HALL, ATTIC}) {
        run.expect_installed_intact(unit);
        EXPECT_EQ(run.status(unit).value("password_attempts").toInt(), 1)
            << unit.name.toStdString();
    }

    const QString text = notice->ui.label_3->text();
    EXPECT_EQ(notice->ui.label->text(), PARTLY_DONE_HEADING);
    EXPECT_TRUE(notice_names(*notice, "Not accepted: 127.0.0.6:10027<")) << text.toStdString();
    EXPECT_FALSE(text.contains("Held back")) << text.toStdString();
    for (const char* ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3"})
        EXPECT_FALSE(text.contains(ip)) << ip;
    const QStringList lines = console.output_lines();
    EXPECT_EQ(count_of(lines, "unit not accepted : 127.0.0.6"), 1);
    EXPECT_EQ(count_of(lines, "update ip start : 127.0.0.6"), 0);
    EXPECT_EQ(count_of(lines, "start update fap"), 1);
    EXPECT_TRUE(console.error_lines().isEmpty()) << console.error_lines().join('\n').toStdString();
}

// A main unit of another model gets nothing, and a satellite whose unit reports a failed
// installation still counts as finished: the run ends when both satellites have.
TEST(UpdateRun, MainUnitOfOtherModelGetsNothing) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    pages_test::FreshKnownHosts known_hosts;
    ConsoleCapture console;
    TestClock clock(TestClock::Mode::held);
    MeshUnit other_main = MAIN;
    other_main.model = QStringLiteral("K9");
    MeshUnit failing_hall = HALL;
    failing_hall.faults = {{"upgrade_error", QJsonObject{{"error_code", 7}}}};
    UpdateRunFixture run({other_main, failing_hall, ATTIC});
    ASSERT_EQ(global_vars().device_model_num(), 2);

    Update page;
    page.show();
    WorkersEnded ended{clock};
    ASSERT_NE(press_update(page), nullptr);
    EXPECT_EQ(assistant::upgrade_fap, 0);
    Update_reboot* notice = pages_test::wait_for_page<Update_reboot>(&page);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(clock.sleeps(), 0);
    EXPECT_EQ(assistant::upgrade_finished_num, 2);
    // The refusing satellite finished (the run ended at once), but took no image: it is named.
    EXPECT_EQ(notice->ui.label->text(), PARTLY_DONE_HEADING);
    EXPECT_TRUE(notice_names(*notice, "Refused the image: 127.0.0.2:10023 (error_code 7)<"))
        << notice->ui.label_3->text().toStdString();
    EXPECT_FALSE(notice->ui.label_3->text().contains("127.0.0.3"));

    EXPECT_EQ(run.outcome(other_main), QStringLiteral("idle"));
    EXPECT_EQ(run.outcome(failing_hall), QStringLiteral("install_failed"));
    run.expect_installed_intact(ATTIC);
    const QStringList lines = console.output_lines();
    expect_finished_upload_lines(lines, "127.0.0.2");
    expect_finished_upload_lines(lines, "127.0.0.3");
    EXPECT_EQ(count_of(lines, "start update fap"), 0);
    EXPECT_TRUE(console.error_lines().isEmpty());
}

// With no updatable satellite the main unit starts at once, without a tick.
TEST(UpdateRun, OnlyTheMainUnitStartsAtOnce) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    pages_test::FreshKnownHosts known_hosts;
    ConsoleCapture console;
    TestClock clock(TestClock::Mode::held);
    UpdateRunFixture run({MAIN, GARAGE});
    ASSERT_EQ(global_vars().device_model_num(), 1);

    Update page;
    page.show();
    WorkersEnded ended{clock};
    ASSERT_NE(press_update(page), nullptr);
    Update_reboot* notice = pages_test::wait_for_page<Update_reboot>(&page);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(clock.sleeps(), 0);
    EXPECT_EQ(console.output_lines().value(0), QStringLiteral("start update fap"));
    EXPECT_EQ(notice->ui.label->text(), DONE_HEADING);
    run.expect_installed_intact(MAIN);
    EXPECT_EQ(run.outcome(GARAGE), QStringLiteral("idle"));
    expect_finished_upload_lines(console.output_lines(), "127.0.0.1");
}

// A satellite that is still uploading when the run reaches its 200-second limit is named as not
// updated; its upload goes on in the background and is reported when it ends.
TEST(UpdateRun, UploadStillRunningAtTheEndIsNamed) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    pages_test::FreshKnownHosts known_hosts;
    ConsoleCapture console;
    TestClock clock(TestClock::Mode::held);
    MeshUnit mute_attic = ATTIC;
    mute_attic.faults = {{"silent", true}};
    UpdateRunFixture run({MAIN, HALL, mute_attic});

    Update page;
    page.show();
    WorkersEnded ended{clock};
    ASSERT_NE(press_update(page), nullptr);
    ASSERT_TRUE(wait_until([] { return assistant::upgrade_finished_num == 1; }));
    EXPECT_EQ(page_of<Update_reboot>(&page), nullptr) << "the run ended while an upload ran";
    clock.run_free();
    Update_reboot* notice = pages_test::wait_for_page<Update_reboot>(&page);
    ASSERT_NE(notice, nullptr);
    // The run's limit is one sleep of its own, beside the bar's one-second ticks.
    EXPECT_GE(clock.slept(), std::chrono::milliseconds(200'000));
    EXPECT_EQ(notice->ui.label->text(), PARTLY_DONE_HEADING);
    EXPECT_TRUE(notice_names(*notice, "Unfinished: 127.0.0.3:10024<"))
        << notice->ui.label_3->text().toStdString();
    EXPECT_TRUE(notice_names(*notice, "Held back on purpose: 127.0.0.1:10022<"));
    EXPECT_TRUE(console.error_lines().isEmpty());

    run.mesh->stop();  // the silent unit goes away; its upload fails now
    ASSERT_TRUE(wait_until([&] { return !console.error_lines().isEmpty(); }));
    EXPECT_TRUE(console.error_lines().value(0).startsWith("update ip failed : 127.0.0.3 : "));
    // The notice was written when the run ended; it does not change afterwards.
    EXPECT_TRUE(notice_names(*notice, "Unfinished: 127.0.0.3:10024<"));
}

// The image file changes while both satellites are two chunks into their uploads (each holds
// its answer until the test releases it): a newer download renamed over the path, or the file
// rewritten in place. The run took the image when "Update" was pressed, so every unit gets that
// image or none of it.
enum class FileChange { renamed_over, rewritten };

// Windows keeps anyone from changing the file while the run holds it open: there the change is
// refused, and the run goes on with the image it took.
#ifdef _WIN32
constexpr bool CHANGES_REFUSED_WHILE_HELD = true;
#else
constexpr bool CHANGES_REFUSED_WHILE_HELD = false;
#endif

// The reboot notice; nullptr when a step failed. `refused`: the system refused the change.
// `console`: where the satellites' failures are seen before the ticker is let go.
Update_reboot* change_image_while_satellites_run(UpdateRunFixture& run, Update& page,
                                                 TestClock& clock, FileChange change, bool& refused,
                                                 const ConsoleCapture& console) {
    page.show();
    if (!press_update(page))
        return nullptr;
    if (!run.mesh->wait_for_lines(QStringLiteral("fault: holding the answer to chunk"), 2))
        return nullptr;
    QByteArray newer = run.image;
    for (char& c : newer) c = char(~c);
    const QString written = change == FileChange::renamed_over
                                ? run.dir.file(QStringLiteral("newer.bin"))
                                : run.image_path;
    QFile file(written);
    refused = !file.open(QIODevice::WriteOnly) || file.write(newer) != newer.size();
    file.close();
    if (!refused && change == FileChange::renamed_over) {
        std::error_code error;
        std::filesystem::rename(written.toStdWString(), run.image_path.toStdWString(), error);
        refused = bool(error);
    }
    for (const MeshUnit& unit : {HALL, ATTIC}) {
        QFile release(QDir(run.mesh->state_dir()).filePath(unit.name + QStringLiteral("/release")));
        if (!release.open(QIODevice::WriteOnly))
            return nullptr;
    }
    // Either the main unit follows the satellites, or both satellites find the change at their
    // last chunk and the main unit is held back: the run ends by itself, without a tick.
    Update_reboot* notice = pages_test::wait_for_page<Update_reboot>(&page);
    if (notice && change == FileChange::rewritten && !refused && console.error_lines().size() < 2)
        return nullptr;
    return clock.sleeps() == 0 ? notice : nullptr;
}

const QJsonObject HOLD_TWO_CHUNKS_IN = {
    {"hold_after_chunk", QJsonObject{{"chunk", 2}, {"opcode", 0xC407}}}};

TEST(UpdateRun, ImageRenamedOverWhileTheSatellitesRunReachesNoUnit) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    pages_test::FreshKnownHosts known_hosts;
    ConsoleCapture console;
    TestClock clock(TestClock::Mode::held);
    MeshUnit hall = HALL, attic = ATTIC;
    hall.faults = attic.faults = HOLD_TWO_CHUNKS_IN;
    UpdateRunFixture run({MAIN, hall, attic});
    Update page;
    WorkersEnded ended{clock};
    bool refused = false;
    Update_reboot* notice = change_image_while_satellites_run(
        run, page, clock, FileChange::renamed_over, refused, console);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(refused, CHANGES_REFUSED_WHILE_HELD);
    EXPECT_EQ(notice->ui.label->text(), DONE_HEADING);
    // The main unit, whose upload began after the rename, took the satellites' bytes too.
    for (const MeshUnit& unit : {MAIN, hall, attic}) run.expect_installed_intact(unit);
    EXPECT_TRUE(console.error_lines().isEmpty()) << console.error_lines().join('\n').toStdString();
}

TEST(UpdateRun, ImageRewrittenWhileTheSatellitesRunIsNamedAndStopsTheRun) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    pages_test::FreshKnownHosts known_hosts;
    ConsoleCapture console;
    TestClock clock(TestClock::Mode::held);
    MeshUnit hall = HALL, attic = ATTIC;
    hall.faults = attic.faults = HOLD_TWO_CHUNKS_IN;
    UpdateRunFixture run({MAIN, hall, attic});
    Update page;
    WorkersEnded ended{clock};
    bool refused = false;
    Update_reboot* notice = change_image_while_satellites_run(
        run, page, clock, FileChange::rewritten, refused, console);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(refused, CHANGES_REFUSED_WHILE_HELD);
    if (refused) {  // the run went on with the bytes it took
        EXPECT_EQ(notice->ui.label->text(), DONE_HEADING);
        for (const MeshUnit& unit : {MAIN, hall, attic}) run.expect_installed_intact(unit);
        return;
    }
    EXPECT_EQ(notice->ui.label->text(), QStringLiteral("No Sarn unit was updated."));
    EXPECT_TRUE(notice->ui.label_3->text().contains(QStringLiteral("(the file changed)")))
        << notice->ui.label_3->text().toStdString();
    EXPECT_TRUE(notice_names(*notice, "Held back on purpose: 127.0.0.1:10022<"))
        << notice->ui.label_3->text().toStdString();
    pages_test::screenshot(&page, QStringLiteral("update_reboot_image_changed"));
    // Neither satellite got the last chunk of bytes unlike those announced; the main unit got
    // nothing.
    for (const MeshUnit& unit : {hall, attic})
        EXPECT_EQ(run.outcome(unit), QStringLiteral("interrupted")) << unit.name.toStdString();
    EXPECT_EQ(run.outcome(MAIN), QStringLiteral("idle"));
    EXPECT_EQ(console.error_lines().size(), 2);
}

// A published checksum beside the image that does not match it: "Update" keeps the page and
// says so in the strip below the button, over no text of the page; nothing is started.
TEST(UpdatePage, MismatchingPublishedChecksumStopsBeforeAnyUpload) {
    ConsoleCapture console;
    test::TempDir dir;
    const QString image = dir.file(QStringLiteral("K7 firmware v2.bin"));
    QFile file(image);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("an image that is not the published one");
    file.close();
    QFile published(image + QStringLiteral(".sha256"));
    ASSERT_TRUE(published.open(QIODevice::WriteOnly));
    published.write(QByteArray(64, 'a') + "  K7 firmware v2.bin\n");
    published.close();
    global_vars().set_gl_my_file_path(image);

    Update page;
    page.show();
    QTest::mouseClick(page.ui.pushButton, Qt::LeftButton);
    EXPECT_EQ(page_of<Update_progress>(&page), nullptr);
    auto* problem = page.findChild<QLabel*>(QStringLiteral("image_problem"));
    ASSERT_NE(problem, nullptr);
    EXPECT_TRUE(problem->isVisible());
    EXPECT_TRUE(problem->text().contains(QStringLiteral("K7 firmware v2.bin.sha256")))
        << problem->text().toStdString();
    for (QWidget* other :
         page.ui.frame->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (other != problem && other->isVisible()) {
            EXPECT_FALSE(other->geometry().intersects(problem->geometry()))
                << other->objectName().toStdString();
        }
    }
    EXPECT_TRUE(problem->geometry().bottom() < page.ui.frame->height());
    pages_test::screenshot(&page, QStringLiteral("update_checksum_mismatch"));
    ASSERT_EQ(console.error_lines().size(), 1);
    EXPECT_TRUE(console.error_lines()[0].contains(QStringLiteral("is not the published image")));
    EXPECT_EQ(assistant::upgrade_fap, 0);
}

// ---------------------------------------------------------------------------------------------
// A whole run of the wizard against the simulated mesh, on the real clock: scan, import, update,
// the reboot notice, and "Update Again", which replaces this very process by a new instance of
// the same executable with the same arguments. That new instance runs this test again and,
// seeing the mark left for it, only reports how it was started.
const char* const RESTART_MARK = "SARN_PAGES_TEST_RESTARTED";

// The argument list this process was started with, as the system holds it.
QStringList own_command_line() {
    QFile cmdline(QStringLiteral("/proc/self/cmdline"));
    if (!cmdline.open(QIODevice::ReadOnly))
        return {};
    QStringList arguments;
    for (const QByteArray& argument : cmdline.readAll().split('\0'))
        if (!argument.isEmpty())
            arguments << QString::fromLocal8Bit(argument);
    return arguments;
}

QString restarted_line(const QString& executable, const QStringList& arguments) {
    return QStringLiteral("restarted as: ") + executable + QStringLiteral(" with ") +
           arguments.join(QStringLiteral(" | "));
}

QString current_test_filter() {
    return QStringLiteral("--gtest_filter=") + test::current_test_name();
}

TEST(WholeWizard, ScanToRebootNoticeAndUpdateAgain) {
    if (!test::inside_private_network()) {
        const test::PrivateNetworkRun run = test::rerun_in_private_network();
        if (!run.available)
            GTEST_SKIP() << run.reason.toStdString();
        ASSERT_EQ(run.exit_code, 0) << run.output.toStdString();
        const QStringList lines = run.output.split(QLatin1Char('\n'));
        const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
        const int again = int(lines.indexOf(QStringLiteral("Please upgrade again")));
        const int restarted =
            int(lines.indexOf(restarted_line(self, {self, current_test_filter()})));
        EXPECT_GE(again, 0) << run.output.toStdString();
        EXPECT_GT(restarted, again) << run.output.toStdString();
        return;
    }
    if (qEnvironmentVariableIsSet(RESTART_MARK)) {
        const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
        assistant::console_line(restarted_line(self, own_command_line()));
        return;
    }

    pages_test::FreshKnownHosts known_hosts;
    UpdateRunFixture run({MAIN, HALL, ATTIC, GARAGE}, UpdateRunFixture::State::after_login);
    Scan scan;
    scan.show();
    Update_reboot* notice = nullptr;
    {
        ConsoleCapture console;
        assistant::set_open_file_dialog([&run](QWidget*, const QString&, const QString&,
                                               const QString&) { return run.image_path; });

        QTest::mouseClick(scan.ui.pushButton, Qt::LeftButton);
        Scan_found* found = pages_test::wait_for_page<Scan_found>(&scan);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->ui.label_2->text(), QStringLiteral("3 Sarn K7 units found."));
        QTest::mouseClick(found->ui.pushButton, Qt::LeftButton);
        Import_bin* import = page_of<Import_bin>(found);
        ASSERT_NE(import, nullptr);
        QTest::mouseClick(import->ui.pushButton, Qt::LeftButton);
        Update* update = pages_test::wait_for_page<Update>(import);
        ASSERT_NE(update, nullptr);
        EXPECT_EQ(update->ui.label_7->text(), QStringLiteral("File K7 firmware v2.bin imported."));
        QTest::mouseClick(update->ui.pushButton, Qt::LeftButton);
        notice = pages_test::wait_for_page<Update_reboot>(update);
        ASSERT_NE(notice, nullptr);
        assistant::join_all_workers();
        assistant::set_open_file_dialog({});
        pages_test::screenshot(&scan, QStringLiteral("whole_run_reboot_notice"));

        EXPECT_EQ(notice->ui.label->text(), DONE_HEADING);
        for (const MeshUnit& unit : {MAIN, HALL, ATTIC}) run.expect_installed_intact(unit);
        EXPECT_EQ(run.outcome(GARAGE), QStringLiteral("idle"));
        EXPECT_GE(run.time(MAIN, "started_at"), run.time(HALL, "finished_at"));
        EXPECT_GE(run.time(MAIN, "started_at"), run.time(ATTIC, "finished_at"));

        const QStringList lines = console.output_lines();
        const QString satellites = QStringLiteral(
            "[['127.0.0.2', 'K7', '2.0', 10023], ['127.0.0.3', 'K7', '3.0', 10024], "
            "['127.0.0.4', 'K5', '1.0', 10025]]");
        EXPECT_EQ(lines.mid(0, 4),
                  (QStringList{"QSN client timeout", "['127.0.0.1', 'K7', '1.0', 10022]",
                               satellites, run.image_path}));
        for (const char* ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3"})
            expect_finished_upload_lines(lines, ip);
        EXPECT_GT(lines.indexOf("update ip start : 127.0.0.1"), lines.indexOf("start update fap"));
        EXPECT_TRUE(console.error_lines().isEmpty());
    }

    // Leave nothing behind: the process is about to be replaced.
    run.mesh->stop();
    QDir(QFileInfo(run.mesh->state_dir()).absolutePath()).removeRecursively();
    QDir(run.dir.path()).removeRecursively();
    if (HasFailure())
        return;

    const QByteArray self =
        QFile::encodeName(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath());
    const QByteArray filter = current_test_filter().toLocal8Bit();
    char* arguments[] = {const_cast<char*>(self.constData()),
                         const_cast<char*>(filter.constData())};
    assistant::keep_program_arguments(2, arguments);
    qputenv(RESTART_MARK, "1");
    QTest::mouseClick(notice->ui.pushButton, Qt::LeftButton);
    ADD_FAILURE() << "the program was not started again";
}

}  // namespace
