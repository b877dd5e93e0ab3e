// Discovery as the wizard runs it: the query goes to 255.255.255.255, port 20002, with the
// 2-second time-out, from a worker thread, into the one wizard state; the simulated mesh listens
// on 0.0.0.0:20002. Each test runs inside a private network namespace of its own.
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/compat/udp_socket.h"
#include "qrx_tools/qrxv2/proto/qsn/client.h"
#include "support/private_network.h"
#include "support/unitsim_process.h"
#include "wizard/global_vars.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <thread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

using namespace qrxv2;
using Clock = std::chrono::steady_clock;
using test::mesh_of;
using test::mesh_unit;

namespace {

const QByteArray QUERY = QByteArrayLiteral("[]");
const QString OWNER_EMAIL = QStringLiteral("owner@example.com");
constexpr double WIZARD_TIMEOUT = 2;  // what the login and scan steps use

QString md5_hex(const QString& text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// Forwards to the wizard state and notes when the last write came, to measure how long a run
// goes on after the last reply.
class TimedRecord : public DiscoveryRecord {
public:
    explicit TimedRecord(DiscoveryRecord& to) : to_(to) {}
    QString device_model() const override { return to_.device_model(); }
    QStringList hardware_version() const override { return to_.hardware_version(); }
    void set_owner(const QString& owner) override {
        to_.set_owner(owner);
        last_write = Clock::now();
    }
    void set_fap_info(const UnitInfo& info) override {
        to_.set_fap_info(info);
        last_write = Clock::now();
    }
    void append_scan_result(const QByteArray& raw) override {
        to_.append_scan_result(raw);
        last_write = Clock::now();
    }
    Clock::time_point last_write{};

private:
    DiscoveryRecord& to_;
};

struct DiscoveryRun {
    std::optional<QByteArray> returned;
    std::string error;
    double ms_after_last_write = -1;
    double total_ms = -1;  // from the request to its end
};

// One discovery on a worker thread, as the wizard runs it; the caller reads the wizard state
// only after the worker has ended.
DiscoveryRun discover_on_worker(int findall) {
    DiscoveryRun run;
    wizard::GlobalVars& state = wizard::global_vars();
    TimedRecord record(state);
    std::thread worker([&] {
        const Clock::time_point start = Clock::now();
        try {
            QSNClient client(state.sarn_bcast_ip(), std::nullopt, WIZARD_TIMEOUT, &record);
            run.returned = client.request(1, QUERY, std::nullopt, std::nullopt, findall);
        } catch (const compat::TimeoutError&) {
            run.error = "TimeoutError";
        } catch (const std::exception& e) {
            run.error = e.what();
        }
        const Clock::time_point end = Clock::now();
        run.total_ms = std::chrono::duration<double, std::milli>(end - start).count();
        if (record.last_write != Clock::time_point{}) {
            run.ms_after_last_write =
                std::chrono::duration<double, std::milli>(end - record.last_write).count();
        }
    });
    worker.join();
    return run;
}

TEST(QsnBroadcast, FindMasterThenCollectIntoTheWizardState) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    test::UnitsimProcess sim(
        mesh_of(
            {mesh_unit("hall", "slave", "K7", "2.0",
                       {{"ip", "127.0.0.2"}, {"owner_email", OWNER_EMAIL}}),
             mesh_unit("main", "master", "K7", "1.0",
                       {{"ip", "127.0.0.1"}, {"qrx_port", 10022}, {"owner_email", OWNER_EMAIL}}),
             mesh_unit("garage", "slave", "K5", "1.0", {{"ip", "127.0.0.3"}})}),
        test::on_the_discovery_port());
    sim.start();
    const wizard::GlobalVars& state = wizard::global_vars();
    ASSERT_EQ(state.sarn_bcast_ip(), QStringLiteral("255.255.255.255"));

    const DiscoveryRun found = discover_on_worker(0);
    ASSERT_EQ(found.error, "");
    ASSERT_TRUE(found.returned);
    const QJsonObject result =
        QJsonDocument::fromJson(*found.returned).object().value("result").toObject();
    EXPECT_EQ(result.value("ip").toString(), "127.0.0.1");
    EXPECT_EQ(state.owner(), md5_hex(OWNER_EMAIL));
    EXPECT_FALSE(state.fap_info().has_value());  // the caller builds it from the reply
    EXPECT_EQ(UnitInfo::from_result(result).console_form(),
              QStringLiteral("['127.0.0.1', 'K7', '1.0', 10022]"));

    const DiscoveryRun scan = discover_on_worker(1);
    EXPECT_EQ(scan.error, "TimeoutError");  // the normal end of collect mode
    EXPECT_EQ(state.scan_result_arr().size(), 3);
    // A second scan in the same process adds nothing: every reply is byte-identical.
    const DiscoveryRun again = discover_on_worker(1);
    EXPECT_EQ(again.error, "TimeoutError");
    EXPECT_EQ(state.scan_result_arr().size(), 3);
    EXPECT_TRUE(sim.wait_for_lines("discovery reply from", 9));

    std::printf(
        "measured: find-master returned %.2f ms after the main unit's reply (%.1f ms "
        "after the query); collect ended %.0f ms and %.0f ms after the last reply "
        "(time-out %.0f s)\n",
        found.ms_after_last_write, found.total_ms, scan.ms_after_last_write,
        again.ms_after_last_write, WIZARD_TIMEOUT);
}

TEST(QsnBroadcast, FallbackMainUnitRemainsAfterTheTimeOut) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    test::UnitsimProcess sim(
        mesh_of({mesh_unit("old", "master", "K5", "1.0",
                           {{"ip", "127.0.0.1"}, {"qrx_port", 2222}, {"owner_email", OWNER_EMAIL}}),
                 mesh_unit("sat", "slave", "K7", "1.0", {{"ip", "127.0.0.2"}})}),
        test::on_the_discovery_port());
    sim.start();
    const DiscoveryRun run = discover_on_worker(0);
    EXPECT_EQ(run.error, "TimeoutError");
    const wizard::GlobalVars& state = wizard::global_vars();
    EXPECT_EQ(state.fap_info_console_form(), QStringLiteral("['127.0.0.1', 'K5', '1.0', 2222]"));
    EXPECT_EQ(state.owner(), md5_hex(OWNER_EMAIL));
    EXPECT_TRUE(state.scan_result_arr().isEmpty());
}

TEST(QsnBroadcast, BroadcastNeedsTheSocketOption) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    compat::UdpSocket plain;
    EXPECT_THROW(plain.send_to("x", 1, QStringLiteral("255.255.255.255"), qsn::LISTEN_PORT),
                 compat::SocketError);
    plain.set_broadcast(true);
    EXPECT_NO_THROW(plain.send_to("x", 1, QStringLiteral("255.255.255.255"), qsn::LISTEN_PORT));
}

}  // namespace
