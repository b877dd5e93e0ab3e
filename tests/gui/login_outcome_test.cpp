// Login attempts against a simulated mesh over real broadcast and real SSH, one row per outcome:
// the console lines in their order, the failure display, what the wizard state keeps, and on
// success the scan page as a window of its own. Each row runs in a private network namespace.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <ostream>

#include "login_netns.h"
#include "mainwindow.h"
#include "pages_support.h"
#include "support/unitsim_process.h"
#include "wizard/global_vars.h"

namespace {

const QString OWNER = QStringLiteral("owner@example.com");
const QString OWNER_PASSWORD = QStringLiteral("Right horse 7");
const QString GUEST = QStringLiteral("guest@example.com");
const QString GUEST_PASSWORD = QStringLiteral("guest pass");
constexpr int SSH_PORT = 10022;
constexpr int CLOSED_PORT = 10029;

enum class Mesh {
    k7_main_and_satellite,
    k7_main_owned_by_another,
    satellite_only,
    main_of_other_model,
    k7_main_whose_service_never_answers,
    k7_main_whose_ssh_port_is_closed,
    stranger_answers_first
};

QString md5_hex(const QString& text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// A unit at 127.0.0.1 whose SSH server takes the owner's account.
QJsonObject unit(const QString& name, const QString& role, const QString& model, int ssh_port) {
    return test::mesh_unit(name, role, model, QStringLiteral("1.0"),
                           {{"ip", "127.0.0.1"},
                            {"qrx_port", ssh_port},
                            {"owner_email", OWNER},
                            {"password", OWNER_PASSWORD}});
}

QJsonObject mesh_description(Mesh mesh) {
    const QJsonObject satellite = unit("sat", "slave", "K7", SSH_PORT + 1);
    switch (mesh) {
        case Mesh::k7_main_and_satellite:
            return test::mesh_of({unit("main", "master", "K7", SSH_PORT), satellite});
        case Mesh::k7_main_owned_by_another: {
            // The guest's account opens a session, but the unit names the owner's digest.
            QJsonObject main = unit("main", "master", "K7", SSH_PORT);
            main["owner_email"] = GUEST;
            main["password"] = GUEST_PASSWORD;
            main["faults"] =
                QJsonObject{{"discovery_result", QJsonObject{{"owner", md5_hex(OWNER)}}}};
            return test::mesh_of({main, satellite});
        }
        case Mesh::satellite_only:
            return test::mesh_of({satellite});
        case Mesh::main_of_other_model:
            return test::mesh_of({unit("main", "master", "K9", SSH_PORT)});
        case Mesh::stranger_answers_first: {
            // Another account's main unit, with an SSH server of its own, answers before the
            // owner's: it must never be sent the password.
            QJsonObject stranger = unit("stranger", "master", "K7", SSH_PORT + 2);
            stranger["owner_email"] = GUEST;
            stranger["password"] = GUEST_PASSWORD;
            return test::mesh_of({stranger, unit("main", "master", "K7", SSH_PORT), satellite});
        }
        case Mesh::k7_main_whose_service_never_answers: {
            // Its SSH server takes the owner; the management service behind it stays silent.
            QJsonObject main = unit("main", "master", "K7", SSH_PORT);
            main["faults"] = QJsonObject{{"silent", true}};
            return test::mesh_of({main});
        }
        case Mesh::k7_main_whose_ssh_port_is_closed: {
            // It answers the discovery, but names a port where nothing listens.
            QJsonObject main = unit("main", "master", "K7", SSH_PORT);
            main["faults"] = QJsonObject{
                {"discovery_result", QJsonObject{{"qrx_port", QJsonArray{CLOSED_PORT}}}}};
            return test::mesh_of({main});
        }
    }
    return {};
}

QString sha1_hex(const QString& text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex());
}

struct Attempt {
    const char* name;
    Mesh mesh;
    QString email;
    QString password;
    bool before_discovery_ends;  // press "Log In" at once, while the start-up discovery runs
    MainWindow::LoginOutcome outcome;
    QStringList console;  // without the host-name lookup's lines
    int lookups;
};

const QString K7_MAIN = QStringLiteral("['127.0.0.1', 'K7', '1.0', 10022]");
const QString K9_MAIN = QStringLiteral("['127.0.0.1', 'K9', '1.0', 10022]");
const QString K7_CLOSED_MAIN = QStringLiteral("['127.0.0.1', 'K7', '1.0', 10029]");
const QString STRANGER_MAIN = QStringLiteral("['127.0.0.1', 'K7', '1.0', 10024]");
const QString NOT_FOUND = QStringLiteral("QSN client timeout");
using Outcome = MainWindow::LoginOutcome;

const Attempt ATTEMPTS[] = {
    {"owner",
     Mesh::k7_main_and_satellite,
     OWNER,
     OWNER_PASSWORD,
     false,
     Outcome::success,
     {K7_MAIN, "fap exist", "login success"},
     1},
    {"owner_before_discovery_ends",
     Mesh::k7_main_and_satellite,
     OWNER,
     OWNER_PASSWORD,
     true,
     Outcome::success,
     {K7_MAIN, "fap exist", "login success"},
     1},
    {"wrong_password",
     Mesh::k7_main_and_satellite,
     OWNER,
     "Right horse 8",
     false,
     Outcome::login_failed,
     {K7_MAIN, "fap exist", "normal login failed", "login failed"},
     1},
    // Another case is another account: its digest is not the owner's, so the unit is never
    // asked (the owner is checked from the discovery reply before any session).
    {"email_in_other_case",
     Mesh::k7_main_and_satellite,
     "Owner@example.com",
     OWNER_PASSWORD,
     false,
     Outcome::not_owner,
     {K7_MAIN, "fap exist", "owner failed"},
     1},
    {"account_not_owner",
     Mesh::k7_main_owned_by_another,
     GUEST,
     GUEST_PASSWORD,
     false,
     Outcome::not_owner,
     {K7_MAIN, "fap exist", "owner failed"},
     1},
    {"no_main_unit_empty_fields",
     Mesh::satellite_only,
     "",
     "",
     false,
     Outcome::fap_not_found,
     {NOT_FOUND, "[]", NOT_FOUND, "[]", "fap not found"},
     2},
    // The session's 2-second time-out ends the attempt, not the 200 s an upload's answer may take;
    // a unit that does not answer says nothing about the password: it cannot be reached.
    {"main_unit_whose_service_never_answers",
     Mesh::k7_main_whose_service_never_answers,
     OWNER,
     OWNER_PASSWORD,
     false,
     Outcome::main_unit_unreachable,
     {K7_MAIN, "fap exist", "normal login failed", "fap not found"},
     1},
    {"main_unit_whose_ssh_port_is_closed",
     Mesh::k7_main_whose_ssh_port_is_closed,
     OWNER,
     OWNER_PASSWORD,
     false,
     Outcome::main_unit_unreachable,
     {K7_CLOSED_MAIN, "fap exist", "normal login failed", "fap not found"},
     1},
    // The start-up discovery hears both main units before it picks one; the login takes the
    // one that names the typed account.
    {"stranger_answers_first",
     Mesh::stranger_answers_first,
     OWNER,
     OWNER_PASSWORD,
     false,
     Outcome::success,
     {STRANGER_MAIN, "fap exist", "login success"},
     1},
    {"owner_of_main_unit_of_other_model",
     Mesh::main_of_other_model,
     OWNER,
     OWNER_PASSWORD,
     false,
     Outcome::success,
     {NOT_FOUND, K9_MAIN, "fap exist", "login success"},
     1},
};

QJsonObject status_of(test::UnitsimProcess& mesh, const QString& unit) {
    QFile file(QDir(mesh.state_dir()).filePath(unit + QStringLiteral("/status.json")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// A failing row names itself rather than its bytes.
void PrintTo(const Attempt& attempt, std::ostream* out) {
    *out << attempt.name;
}

// One lookup line per discovery run: the broadcast address of the mesh host's subnet.
QStringList broadcast_lines(int lookups) {
    QStringList lines;
    for (int i = 0; i < lookups; ++i)
        lines << QString::fromLatin1(login_test::MESH_BROADCAST_ADDRESS);
    return lines;
}

// The text of a screenshot as OCR reads it (Debian package tesseract-ocr).
QString text_in_picture(const QString& path) {
    QProcess ocr;
    ocr.start(QStringLiteral("tesseract"), {path, QStringLiteral("-")});
    if (!ocr.waitForFinished(30000)) {
        ocr.kill();
        ocr.waitForFinished();
        ADD_FAILURE() << "tesseract did not run: " << ocr.errorString().toStdString();
        return {};
    }
    return QString::fromUtf8(ocr.readAllStandardOutput());
}

class LoginOutcome : public ::testing::TestWithParam<Attempt> {};

QWidget* visible_scan_window() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->objectName() == QStringLiteral("Scan") && window->isVisible())
            return window;
    }
    return nullptr;
}

TEST_P(LoginOutcome, ConsoleDisplayAndState) {
    const Attempt& attempt = GetParam();
    LOGIN_TEST_IN_PRIVATE_NETWORK([&](const QStringList& console) {
        EXPECT_EQ(login_test::without_lookup_lines(console), attempt.console)
            << console.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(login_test::lookup_lines(console), broadcast_lines(attempt.lookups));
        if (!attempt.password.isEmpty()) {
            for (const QString& line : console)
                EXPECT_FALSE(line.contains(attempt.password))
                    << "the password in: " << line.toStdString();
        }
    });

    test::UnitsimProcess mesh(mesh_description(attempt.mesh), test::on_the_discovery_port());
    mesh.start();

    MainWindow window;
    window.show();
    ASSERT_TRUE(pages_test::activate(&window));
    const Ui_MainWindow& ui = window.form();
    if (!attempt.before_discovery_ends)
        window.startup_discovery().wait();
    QTest::keyClicks(ui.lineEdit, attempt.email);
    QTest::keyClicks(ui.lineEdit_2, attempt.password);
    {
        // A main window already has a layout: the switch to the scan page must not fight it.
        const login_test::QtMessageLog qt;
        QTest::mouseClick(ui.pushButton, Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_TRUE(qt.messages().isEmpty()) << qt.messages().join('\n').toStdString();
    }

    EXPECT_TRUE(ui.pushButton->isEnabled());
    const auto& state = wizard::global_vars();
    const bool success = attempt.outcome == Outcome::success;
    EXPECT_EQ(state.user(), success ? sha1_hex(attempt.email) : QString());
    EXPECT_EQ(state.password(), success ? attempt.password : QString());
    EXPECT_EQ(!ui.error_label_2->isHidden(), attempt.outcome == Outcome::login_failed);
    const bool unit_missing = attempt.outcome == Outcome::fap_not_found ||
                              attempt.outcome == Outcome::main_unit_unreachable;
    EXPECT_EQ(!ui.error_label_3->isHidden(), unit_missing);
    EXPECT_EQ(!ui.pushButton_2->isHidden(), unit_missing);
    EXPECT_EQ(!ui.error_label_4->isHidden(), attempt.outcome == Outcome::not_owner);
    EXPECT_EQ(!ui.error_label_1->isHidden(), !success);
    EXPECT_EQ(window.isVisible(), !success);
    if (attempt.outcome == Outcome::not_owner) {
        // The owner is judged from the discovery reply: no unit was sent a password.
        for (const QString& unit :
             QDir(mesh.state_dir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            EXPECT_EQ(status_of(mesh, unit).value("password_attempts").toInt(-1), 0)
                << unit.toStdString();
    }

    if (attempt.mesh == Mesh::stranger_answers_first) {
        EXPECT_EQ(status_of(mesh, QStringLiteral("stranger")).value("password_attempts").toInt(0),
                  0);
    }

    if (HasFailure()) {
        QFile description(mesh.mesh_path());
        description.open(QIODevice::ReadOnly);
        ADD_FAILURE() << "mesh:\n"
                      << description.readAll().toStdString() << "\nsimulator log:\n"
                      << mesh.output_lines().join(QLatin1Char('\n')).toStdString()
                      << mesh.error_output().toStdString();
    }

    QWidget* scan = visible_scan_window();
    if (success) {
        ASSERT_NE(scan, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(scan));
        EXPECT_EQ(scan->size(), QSize(700, 464));
        EXPECT_EQ(scan->windowTitle(), QStringLiteral("Sarn K7 Update Assistant"));
        scan->grab().save(
            login_test::screenshot_path(QStringLiteral("after_%1").arg(attempt.name)));
    } else {
        EXPECT_EQ(scan, nullptr);
        const QString shot =
            login_test::screenshot_path(QStringLiteral("after_%1").arg(attempt.name));
        window.grab().save(shot);
#ifndef _WIN32
        // What the owner reads: the main unit cannot be found, and where to read on.
        if (attempt.outcome == Outcome::main_unit_unreachable) {
            const QString seen = text_in_picture(shot);
            EXPECT_TRUE(seen.contains(QStringLiteral("find the main"))) << seen.toStdString();
            EXPECT_TRUE(seen.contains(QStringLiteral("FAQ-"))) << seen.toStdString();
            EXPECT_FALSE(seen.contains(QStringLiteral("Incorrect"))) << seen.toStdString();
        }
#endif
    }
}

INSTANTIATE_TEST_SUITE_P(Attempts, LoginOutcome, ::testing::ValuesIn(ATTEMPTS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
