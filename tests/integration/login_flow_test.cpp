// The login flow against real sockets on loopback: the owner is checked from the discovery reply
// before any session, so a main unit that another account owns never hears from us, the kinds of
// a session that does not open reach the caller, and a changed host key is replaced only when
// the front end says so.
#include "wizard/login.h"

#include "qrx_tools/qrxv2/application.h"
#include "qrx_tools/qrxv2/proto/compat/tcp_socket.h"
#include "support/qrx_env.h"
#include "support/unitsim_process.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

using qrxv2::ErrorKind;
using wizard::LoginOutcome;

const QString OWNER = QStringLiteral("owner@example.com");

// Only the port varies, so a caller decides through a loopback port of its own whether anything
// answers at the unit's address.
qrxv2::UnitInfo main_unit_at(uint16_t port) {
    qrxv2::UnitInfo unit;
    unit.ip = QStringLiteral("127.0.0.1");
    unit.device_model = QStringLiteral("K7");
    unit.hardware_version = QStringLiteral("1.0");
    unit.qrx_port = port;
    return unit;
}

TEST(LoginFlow, AStrangersMainUnitGetsNoConnection) {
    auto listener = qrxv2::compat::TcpListener::listen(QStringLiteral("127.0.0.1"), 0);
    wizard::GlobalVars state;
    state.set_fap_info(main_unit_at(listener.port()));
    state.set_owner(wizard::owner_digest_of(QStringLiteral("someone.else@example.com")));

    int repeats = 0;
    wizard::LoginSteps steps;
    steps.repeat_discovery = [&](const QString&) { ++repeats; };
    const auto attempt = wizard::attempt_login(state, OWNER, QStringLiteral("secret"), steps);

    EXPECT_EQ(attempt.outcome, LoginOutcome::not_owner);
    EXPECT_EQ(attempt.reason, wizard::LoginFailure::not_owner);
    EXPECT_EQ(attempt.session_attempts, 0);
    EXPECT_EQ(repeats, 0);  // a known main unit is not searched for again
    EXPECT_FALSE(listener.accept(0.3).has_value()) << "the stranger's unit was contacted";
    EXPECT_TRUE(state.password().isEmpty());
}

TEST(LoginFlow, TellsWhyTheSessionDidNotOpen) {
    struct Row {
        const char* name;
        bool listening;  // a port that takes the connection and then says nothing
        int retries;
        ErrorKind kind;
        int session_attempts;
        bool interrupted = false;  // an interrupt has come: the hour's pause is cut at once
    };
    const Row rows[] = {
        {"nothing listens", false, 0, ErrorKind::connection, 1},
        {"nothing listens, retried", false, 2, ErrorKind::connection, 3},
        {"a unit that never answers", true, 0, ErrorKind::connection, 1},
        {"interrupted before the retry", false, 2, ErrorKind::connection, 1, true},
    };
    const test::PrivateHome home;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        uint16_t port;
        qrxv2::compat::TcpListener listener;
        {
            auto probe = qrxv2::compat::TcpListener::listen(QStringLiteral("127.0.0.1"), 0);
            port = probe.port();
            if (row.listening)
                listener = std::move(probe);
        }
        wizard::GlobalVars state;
        state.set_fap_info(main_unit_at(port));
        state.set_owner(wizard::owner_digest_of(OWNER));
        wizard::LoginSteps steps;
        steps.retry.retries = row.retries;
        steps.retry.pause = row.interrupted ? std::chrono::hours(1) : std::chrono::milliseconds(1);
        steps.stopped = [&row] { return row.interrupted; };
        steps.timeout_seconds = 0.3;
        const auto attempt = wizard::attempt_login(state, OWNER, QStringLiteral("secret"), steps);
        // Nothing was said about the password: the unit could not be reached.
        EXPECT_EQ(attempt.outcome, LoginOutcome::main_unit_unreachable);
        EXPECT_EQ(attempt.reason, wizard::LoginFailure::unreachable);
        EXPECT_FALSE(attempt.host_key_change.has_value());
        EXPECT_EQ(attempt.failure_kind, row.kind) << attempt.failure_text.toStdString();
        EXPECT_EQ(attempt.session_attempts, row.session_attempts);
        EXPECT_FALSE(attempt.failure_text.isEmpty());
    }
}

TEST(LoginFlow, RepeatsTheDiscoveryOnceLookingForTheOwnersUnit) {
    wizard::GlobalVars state;
    QStringList wanted;
    wizard::LoginSteps steps;
    steps.repeat_discovery = [&](const QString& owner_digest) { wanted << owner_digest; };
    const auto attempt = wizard::attempt_login(state, OWNER, QStringLiteral("secret"), steps);
    EXPECT_EQ(attempt.outcome, LoginOutcome::fap_not_found);
    EXPECT_EQ(attempt.reason, wizard::LoginFailure::no_main_unit);
    EXPECT_TRUE(attempt.repeated_discovery);
    EXPECT_EQ(wanted, QStringList{wizard::owner_digest_of(OWNER)});
}

QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A main unit that was reset shows another key than the one pinned at its address, before the
// account has a mesh to judge it by: the login asks its front end, and only a yes replaces the
// key and sends the password, in one more login.
TEST(LoginFlow, AChangedKeyIsReplacedAndLoggedInWithOnlyWhenTheAnswerIsYes) {
    const test::PrivateHome home;
    const QString password = QStringLiteral("unit-secret");
    const quint16 port = qrxv2::compat::TcpListener::listen(QStringLiteral("127.0.0.1"), 0).port();
    test::UnitsimProcess sim(test::mesh_of({test::mesh_unit("main", "master", "K7", "1.0",
                                                            {{"ip", "127.0.0.1"},
                                                             {"qrx_port", port},
                                                             {"password", password},
                                                             {"owner_email", OWNER},
                                                             {"reboot_seconds", 0}})}));
    sim.start();
    // The key is pinned by a session that keeps no roster.
    ASSERT_NO_THROW(qrxv2::QRXApplication(QStringLiteral("127.0.0.1"), port,
                                          wizard::ssh_user_of(OWNER), password, 10));
    ASSERT_TRUE(sim.wait_for_line("login accepted"));
    sim.give_new_host_key("main");  // a new process: its log starts empty
    const QByteArray pinned = read_all(home.known_hosts());
    ASSERT_FALSE(pinned.isEmpty());

    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "accepted" : "refused");
        wizard::GlobalVars state;
        state.set_fap_info(main_unit_at(port));
        state.set_owner(wizard::owner_digest_of(OWNER));
        QStringList console;
        QStringList errors;
        std::vector<wizard::KeyChangeRequest> asked;
        wizard::LoginSteps steps;
        steps.console = [&](const QString& line) { console << line; };
        steps.error_output = [&](const QString& line) { errors << line; };
        steps.replace_changed_key = [&](const wizard::KeyChangeRequest& request) {
            asked.push_back(request);
            return yes;
        };
        const auto attempt = wizard::attempt_login(state, OWNER, password, steps);

        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].change.host, "127.0.0.1");
        EXPECT_EQ(asked[0].change.port, port);
        EXPECT_FALSE(asked[0].change.new_key.empty());
        ASSERT_EQ(errors.size(), 1) << errors.join('\n').toStdString();
        EXPECT_TRUE(errors[0].startsWith(QStringLiteral("login failed : ")));
        if (!yes) {
            EXPECT_TRUE(attempt.ended_at_key_change);
            EXPECT_EQ(attempt.outcome, LoginOutcome::login_failed);
            EXPECT_EQ(console, (QStringList{QStringLiteral("fap exist"),
                                            QStringLiteral("host key changed")}));
            EXPECT_EQ(read_all(home.known_hosts()), pinned);
            EXPECT_TRUE(state.password().isEmpty());
            EXPECT_EQ(sim.count_lines("login accepted"), 0) << "the changed unit got a password";
        } else {
            EXPECT_FALSE(attempt.ended_at_key_change);
            EXPECT_EQ(attempt.outcome, LoginOutcome::success) << attempt.failure_text.toStdString();
            EXPECT_EQ(
                console,
                (QStringList{QStringLiteral("fap exist"), QStringLiteral("host key changed"),
                             QStringLiteral("host key replaced"), QStringLiteral("fap exist")}));
            EXPECT_NE(read_all(home.known_hosts()), pinned);
            EXPECT_TRUE(read_all(home.known_hosts())
                            .contains(QByteArray::fromStdString(asked[0].change.new_key)));
            EXPECT_TRUE(sim.wait_for_line("login accepted"));
            EXPECT_EQ(sim.count_lines("login accepted"), 1) << "one login: the accepted one";
        }
    }
    EXPECT_TRUE(sim.stop());
}

}  // namespace
