// The login flow against real sockets on loopback: the owner is checked from the discovery reply
// before any session, so a main unit that another account owns never hears from us, and the
// kinds of a session that does not open reach the caller.
#include "wizard/login.h"

#include "qrx_tools/qrxv2/proto/compat/tcp_socket.h"
#include "support/qrx_env.h"

#include <gtest/gtest.h>

namespace {

using qrxv2::ErrorKind;
using wizard::LoginOutcome;

const QString OWNER = QStringLiteral("owner@example.com");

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

}  // namespace
