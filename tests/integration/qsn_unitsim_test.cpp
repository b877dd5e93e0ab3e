// The simulated mesh's discovery responder, in its own process, over loopback: one valid reply
// per unit to each query, its fault knobs, and the simulator's start and stop.
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/compat/udp_socket.h"
#include "qrx_tools/qrxv2/proto/error/errors.h"
#include "qrx_tools/qrxv2/proto/qsn/client.h"
#include "qrx_tools/qrxv2/proto/qsn/transaction.h"
#include "support/qsn_peer.h"
#include "support/unitsim_process.h"
#include "wizard/global_vars.h"

#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <ostream>
#include <stdexcept>
#include <string>

using namespace qrxv2;
using test::mesh_of;
using test::mesh_unit;
using test::QsnPeer;
using test::UnitsimProcess;

namespace {

const QString LOOPBACK = QStringLiteral("127.0.0.1");
const QByteArray QUERY = QByteArrayLiteral("[]");
const QString OWNER_EMAIL = QStringLiteral("owner@example.com");

QString md5_hex(const QString& text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QJsonObject json_of(const QByteArray& text) {
    return QJsonDocument::fromJson(text).object();
}

QJsonObject three_units() {
    return mesh_of({mesh_unit("main", "master", "K7", "1.0",
                              {{"ip", "10.0.0.1"},
                               {"qrx_port", 0},  // the unit's SSH server takes a free port
                               {"owner_email", OWNER_EMAIL},
                               {"password", "mesh-secret"},
                               {"extra", QJsonObject{{"mac", "02:00:00:00:00:01"}}}}),
                    mesh_unit("hall", "slave", "K7", "2.0",
                              {{"ip", "10.0.0.2"}, {"owner_email", OWNER_EMAIL}}),
                    mesh_unit("garage", "slave", "K5", "1.0", {{"ip", "10.0.0.3"}})});
}

// Sends one query datagram from the peer and collects `n` replies (each waited for without a
// deadline that a slow machine could miss).
QList<QByteArray> query(QsnPeer& peer, quint16 port, int n, uint32_t opcode = 1) {
    peer.send_to({QsnPeer::datagram(QUERY, opcode)}, LOOPBACK, port);
    QList<QByteArray> replies;
    for (int i = 0; i < n; ++i) {
        const auto got = peer.receive();
        if (!got)
            break;
        replies.append(*got);
    }
    return replies;
}

QByteArray payload_of(const QByteArray& datagram) {
    QSNPacket pkt;
    pkt.mem().write(0, datagram.size(), datagram);
    QSNClient::check_datagram(pkt, datagram.size());
    return pkt.payload().sub(0, pkt.payload_size()).tobytes();
}

TEST(UnitsimDiscovery, OneValidReplyPerUnitTheSameForEveryQuery) {
    UnitsimProcess sim(three_units());
    sim.start();
    QsnPeer peer;
    const QList<QByteArray> first = query(peer, sim.discovery_port(), 3);
    ASSERT_EQ(first.size(), 3);
    QList<QByteArray> payloads;
    for (const QByteArray& d : first) payloads.append(payload_of(d));  // valid packets

    const QJsonObject main = json_of(payloads[0]);
    EXPECT_EQ(main.value("error_code"), QJsonValue(0));
    const QJsonObject result = main.value("result").toObject();
    EXPECT_EQ(result.value("ip").toString(), "10.0.0.1");
    EXPECT_EQ(result.value("device_model").toString(), "K7");
    EXPECT_EQ(result.value("hardware_version").toString(), "1.0");
    EXPECT_EQ(result.value("role").toString(), "master");
    // The port the unit's SSH server was given, as its start line tells.
    const QString started = sim.output_lines().filter("unit main: ").value(0);
    const int ssh_port = started.section(QStringLiteral("SSH port "), 1).toInt();
    EXPECT_GT(ssh_port, 0) << started.toStdString();
    EXPECT_EQ(result.value("qrx_port"), QJsonValue(QJsonArray{ssh_port}));
    EXPECT_EQ(result.value("owner").toString(), md5_hex(OWNER_EMAIL));
    EXPECT_EQ(result.value("mac").toString(), "02:00:00:00:00:01");
    EXPECT_EQ(json_of(payloads[1]).value("result").toObject().value("role").toString(), "slave");
    // Without a port in the description the unit announces 22.
    EXPECT_EQ(json_of(payloads[2]).value("result").toObject().value("qrx_port"),
              QJsonValue(QJsonArray{22}));
    for (const QByteArray& p : payloads) EXPECT_FALSE(p.contains("mesh-secret"));

    // A second query gets the same bytes again.
    EXPECT_EQ(query(peer, sim.discovery_port(), 3), first);
    EXPECT_TRUE(sim.stop());
    EXPECT_EQ(sim.count_lines("discovery query from"), 2);
    EXPECT_EQ(sim.count_lines("discovery reply from"), 6);
    for (const QString& line : sim.output_lines()) EXPECT_FALSE(line.contains("mesh-secret"));
    EXPECT_TRUE(sim.output_lines().contains("stopped"));
}

TEST(UnitsimDiscovery, OnlyValidQueriesAreAnswered) {
    UnitsimProcess sim(mesh_of({mesh_unit("main", "master", "K7", "1.0")}));
    sim.start();
    QsnPeer peer;
    QByteArray corrupted = QsnPeer::datagram(QUERY, 1);
    corrupted[corrupted.size() - 1] = '}';
    // A unit's own reply is opcode 1 too: only the payload "[]" makes a query.
    const QByteArray reply_like = QsnPeer::datagram(R"({"error_code": 0, "result": {}})", 1);
    peer.send_to({corrupted, QByteArray("short"), QsnPeer::datagram(QUERY, 2), reply_like},
                 LOOPBACK, sim.discovery_port());
    const QList<QByteArray> replies = query(peer, sim.discovery_port(), 1);
    ASSERT_EQ(replies.size(), 1);
    ASSERT_TRUE(sim.wait_for_line("discovery reply from main"));
    EXPECT_EQ(sim.count_lines("discovery ignored"), 4);
    EXPECT_EQ(sim.count_lines("discovery query from"), 1);
    EXPECT_EQ(sim.count_lines("discovery reply from"), 1);
}

// A query whose source is the responder's own socket: answering it would send the replies to
// the responder itself, each of them a datagram to answer again, without end.
TEST(UnitsimDiscovery, AQueryFromTheDiscoveryPortItselfGetsAtMostOneAnswerPerUnit) {
    // The spoofing socket takes the port first; the responder, bound after it to the same
    // address and port, is the one that datagrams to that address and port reach (the newest
    // of equal sockets), so whatever it sends there comes back to itself.
    compat::UdpSocket spoofer;
    spoofer.set_reuse_address(true);
    spoofer.bind(LOOPBACK, 0);
    const quint16 port = spoofer.local_port();
    test::UnitsimOptions options;
    options.discovery_port = port;
    UnitsimProcess sim(three_units(), options);
    sim.start();
    const QString own = QStringLiteral("%1:%2").arg(LOOPBACK).arg(port);
    const QByteArray spoofed = QsnPeer::datagram(QUERY, 1);
    spoofer.send_to(spoofed.constData(), spoofed.size(), LOOPBACK, port);

    // Wait until the responder has dealt with it: ignored, or answered by every unit.
    const QString last_answer = QStringLiteral("discovery reply from garage to ") + own;
    const QString ignored = QStringLiteral("discovery ignored a datagram from its own socket");
    for (int lines = 1; sim.count_lines(ignored) + sim.count_lines(last_answer) == 0; ++lines) {
        ASSERT_TRUE(sim.wait_for_lines(QStringLiteral("discovery"), lines)) << "no trace";
    }
    // Anything the responder sent itself is queued before this query, so once this query is
    // answered every echo has had its turn.
    QsnPeer peer;
    ASSERT_EQ(query(peer, port, 3).size(), 3);
    EXPECT_LE(sim.count_lines(QStringLiteral("to ") + own), 3);
    EXPECT_EQ(sim.count_lines(QStringLiteral("discovery query from ") + own), 0);
}

TEST(UnitsimDiscovery, FaultKnobs) {
    // Order matters: each unit answers after the ones before it, so the last (healthy) reply
    // proves that the silent and offline units have had their turn.
    UnitsimProcess sim(
        mesh_of({mesh_unit("quiet", "master", "K7", "1.0",
                           {{"faults", QJsonObject{{"discovery", "silent"}}}}),
                 mesh_unit("rebooting", "slave", "K7", "2.0",
                           {{"faults", QJsonObject{{"discovery_offline_seconds", 600}}}}),
                 mesh_unit("broken", "slave", "K7", "3.0",
                           {{"faults", QJsonObject{{"discovery", "malformed"}}}}),
                 mesh_unit("garbled", "slave", "K5", "1.0",
                           {{"faults", QJsonObject{{"discovery", "not_json"}}}}),
                 mesh_unit("healthy", "slave", "K5", "2.0")}));
    sim.start();
    QsnPeer peer;
    const QList<QByteArray> replies = query(peer, sim.discovery_port(), 3);
    ASSERT_EQ(replies.size(), 3);
    EXPECT_THROW(payload_of(replies[0]), ChecksumError);
    EXPECT_EQ(payload_of(replies[1]), QByteArray("this is not JSON"));
    EXPECT_EQ(json_of(payload_of(replies[2])).value("result").toObject().value("hardware_version"),
              QJsonValue("2.0"));
    ASSERT_TRUE(sim.wait_for_line("discovery reply from healthy"));
    EXPECT_EQ(sim.count_lines("discovery quiet stays silent"), 1);
    EXPECT_EQ(sim.count_lines("discovery rebooting is offline"), 1);
}

TEST(UnitsimDiscovery, FindMasterAndCollectAgainstTheDemoMesh) {
    QFile demo(QStringLiteral(SARN_SOURCE_DIR "/src/unitsim/meshes/demo.json"));
    ASSERT_TRUE(demo.open(QIODevice::ReadOnly));
    QJsonObject mesh = QJsonDocument::fromJson(demo.readAll()).object();
    // The demo's fixed SSH ports would collide with another test, or a demo, that holds them;
    // free ones change nothing for discovery.
    QJsonArray demo_units = mesh.value("units").toArray();
    for (int i = 0; i < demo_units.size(); ++i) {
        QJsonObject u = demo_units[i].toObject();
        u.insert("qrx_port", 0);
        demo_units[i] = u;
    }
    mesh.insert("units", demo_units);
    const int units = demo_units.size();
    UnitsimProcess sim(mesh);
    sim.start();

    wizard::GlobalVars state;
    {
        QSNClient client(LOOPBACK, sim.discovery_port(), 10, &state);
        const auto raw = client.request(1, QUERY);
        ASSERT_TRUE(raw);
        const QJsonObject result = json_of(*raw).value("result").toObject();
        EXPECT_EQ(result.value("role").toString(), "master");
        EXPECT_TRUE(state.is_updatable(UnitInfo::from_result(result)));
        EXPECT_EQ(state.owner(), md5_hex(OWNER_EMAIL));
        EXPECT_FALSE(state.fap_info().has_value());
    }
    ASSERT_TRUE(sim.wait_for_lines("discovery reply from", units));

    // Collect: wait until the simulator has sent every reply, then let the run fall silent.
    QSNClient client(LOOPBACK, sim.discovery_port(), 0.3, &state);
    QSNTransaction t(client, 1, 1);
    t.send(QUERY);
    ASSERT_TRUE(sim.wait_for_lines("discovery reply from", 2 * units));
    EXPECT_THROW(t.recv(), compat::TimeoutError);
    EXPECT_EQ(state.scan_result_arr().size(), units);
    EXPECT_TRUE(QDir(sim.state_dir() + "/main").exists());
}

struct BadMesh {
    const char* name;
    QByteArray json;
    const char* error;  // part of what the simulator prints
};
// Rows are listed by name (also in the test runner's list).
void PrintTo(const BadMesh& row, std::ostream* out) {
    *out << row.name;
}

class UnitsimBadMesh : public ::testing::TestWithParam<BadMesh> {};

TEST_P(UnitsimBadMesh, RefusedWithAClearMessage) {
    const BadMesh& c = GetParam();
    UnitsimProcess sim(QJsonObject{});
    QFile file(sim.mesh_path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(c.json);
    file.close();
    try {
        sim.start();
        FAIL() << "the simulator started";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_FALSE(sim.stop());  // it ended by itself with a failure status
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnitsimBadMesh,
    ::testing::Values(
        BadMesh{"not_json", "{units", "not JSON"}, BadMesh{"no_units", "{}", "no \"units\" array"},
        BadMesh{"unit_not_object", R"({"units": [1]})", "unit 0 is not an object"},
        BadMesh{"role_missing",
                R"({"units": [{"name": "a", "device_model": "K7", "hardware_version": "1.0"}]})",
                "unit \"a\": \"role\" is missing"},
        BadMesh{"model_not_text",
                R"({"units": [{"role": "master", "device_model": 7, "hardware_version": "1.0"}]})",
                "unit \"unit0\": \"device_model\" is not text"},
        BadMesh{"port_out_of_range",
                R"({"units": [{"role": "master", "device_model": "K7", "hardware_version": "1.0",
                    "qrx_port": 70000}]})",
                "\"qrx_port\" is not a port number"},
        BadMesh{"same_name_twice",
                R"({"units": [{"name": "a", "role": "slave", "device_model": "K7",
                    "hardware_version": "1.0"}, {"name": "a", "role": "slave",
                    "device_model": "K7", "hardware_version": "1.0"}]})",
                "two units are named \"a\""},
        BadMesh{"unknown_fault",
                R"({"units": [{"role": "slave", "device_model": "K7", "hardware_version": "1.0",
                    "faults": {"discovery": "loud"}}]})",
                "unknown discovery fault"},
        BadMesh{"main_unit_without_owner",
                R"({"units": [{"name": "m", "role": "master", "device_model": "K7",
                    "hardware_version": "1.0"}]})",
                "unit \"m\": \"owner_email\" is missing"},
        BadMesh{"extra_sets_ip",
                R"({"units": [{"name": "s", "role": "slave", "device_model": "K7",
                    "hardware_version": "1.0", "extra": {"ip": "10.9.9.9"}}]})",
                "unit \"s\": \"extra\" may not set \"ip\""},
        BadMesh{"extra_sets_role",
                R"({"units": [{"name": "s", "role": "slave", "device_model": "K7",
                    "hardware_version": "1.0", "extra": {"role": "master"}}]})",
                "unit \"s\": \"extra\" may not set \"role\""},
        BadMesh{"extra_sets_qrx_port",
                R"({"units": [{"name": "s", "role": "slave", "device_model": "K7",
                    "hardware_version": "1.0", "extra": {"qrx_port": ["abc"]}}]})",
                "unit \"s\": \"extra\" may not set \"qrx_port\""},
        BadMesh{"extra_sets_owner",
                R"({"units": [{"name": "s", "role": "slave", "device_model": "K7",
                    "hardware_version": "1.0", "extra": {"owner": "0123"}}]})",
                "unit \"s\": \"extra\" may not set \"owner\""},
        BadMesh{"offline_seconds_not_a_number",
                R"({"units": [{"name": "s", "role": "slave", "device_model": "K7",
                    "hardware_version": "1.0", "faults": {"discovery_offline_seconds": "30"}}]})",
                "unit \"s\": fault \"discovery_offline_seconds\""},
        BadMesh{"offline_seconds_negative",
                R"({"units": [{"name": "s", "role": "slave", "device_model": "K7",
                    "hardware_version": "1.0", "faults": {"discovery_offline_seconds": -1}}]})",
                "unit \"s\": fault \"discovery_offline_seconds\""},
        BadMesh{"discovery_result_not_an_object",
                R"({"units": [{"name": "s", "role": "slave", "device_model": "K7",
                    "hardware_version": "1.0", "faults": {"discovery_result": "owner"}}]})",
                "unit \"s\": fault \"discovery_result\""},
        BadMesh{"reply_too_long",
                QByteArray(R"({"units": [{"role": "slave", "device_model": "K7",
                    "hardware_version": "1.0", "extra": {"pad": ")") +
                    QByteArray(1000, 'x') + "\"}}]}",
                "exceeds 1008"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnitsimCommandLine, UsageErrors) {
    const QJsonObject mesh = mesh_of({mesh_unit("main", "master", "K7", "1.0")});
    for (const QStringList& args :
         {QStringList{"--discovery-port", "70000"}, QStringList{"--bind", "not-an-address"},
          QStringList{"--discovery-bind", "::1"}}) {
        test::UnitsimOptions options;
        options.extra_args = args;
        UnitsimProcess sim(mesh, options);
        EXPECT_THROW(sim.start(), std::runtime_error) << args.join(' ').toStdString();
    }
}

}  // namespace
