// Where discovery queries go and which reply addresses are on this computer's networks, on
// networks described by hand: a laptop with the mesh on Wi-Fi and the default route on a VPN.
#include "qrx_tools/qrxv2/proto/qsn/local_networks.h"
#include "qrx_tools/qrxv2/proto/qsn/reply_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

using namespace qrxv2;

namespace {

// Checks LocalNetworks and judge_reply against one fixed interface table, so the results do not
// depend on the machine that runs the tests. The first tests ask the table for broadcast targets,
// and the holding rows ask which interface's subnet contains an address. The reply rows pass a raw
// payload together with the same table to judge_reply, which answers with either a UsableReply or
// the text of a reason. Changing an entry of LAPTOP therefore moves expectations in all of these
// groups.
InterfaceAddress address(const char* name, const char* ip, int prefix, bool broadcast,
                         bool loopback = false) {
    InterfaceAddress a;
    a.interface_name = QString::fromLatin1(name);
    // The parse result is dereferenced unchecked, so ip must be a literal in plain dotted form.
    a.address = *parse_dotted_ipv4(QString::fromLatin1(ip));
    a.prefix_length = prefix;
    if (broadcast)
        a.broadcast = a.address | (prefix >= 32 ? 0u : (0xFFFFFFFFu >> prefix));
    a.loopback = loopback;
    return a;
}

// eth0 stands here twice, and its /24 lies inside its /16; this tells results per address from
// results per interface.
const LocalNetworks LAPTOP({address("lo", "127.0.0.1", 8, false, true),
                            address("wlan0", "192.168.50.20", 24, true),
                            address("tun0", "10.8.0.6", 32, false),  // the VPN: no broadcast
                            address("eth0", "172.16.4.9", 16, true),
                            address("eth0", "172.16.200.1", 24, true)});

TEST(LocalNetworks, EveryBroadcastInterfaceIsQueriedOrOnlyTheChosenOnes) {
    // eth0 is named once in spite of its two addresses, while lo and tun0 are left out because
    // they have no broadcast address.
    EXPECT_EQ(LAPTOP.broadcast_interface_names(),
              (QStringList{QStringLiteral("wlan0"), QStringLiteral("eth0")}));
    EXPECT_EQ(LAPTOP.broadcast_targets(std::nullopt),
              (QList<QueryTarget>{{QStringLiteral("192.168.50.255"), QStringLiteral("wlan0")},
                                  {QStringLiteral("172.16.255.255"), QStringLiteral("eth0")},
                                  {QStringLiteral("172.16.200.255"), QStringLiteral("eth0")}}));
    EXPECT_EQ(LAPTOP.broadcast_targets(QStringList{QStringLiteral("wlan0")}),
              (QList<QueryTarget>{{QStringLiteral("192.168.50.255"), QStringLiteral("wlan0")}}));
    // Loopback alone (a test's namespace, the demo): nothing beyond the limited broadcast.
    EXPECT_TRUE(LocalNetworks({address("lo", "127.0.0.1", 8, false, true)})
                    .broadcast_targets(std::nullopt)
                    .isEmpty());
}

TEST(LocalNetworks, AnUnknownInterfaceNamesTheOnesThatExist) {
    // wlan1 is not in the table at all; lo and tun0 are, but cannot broadcast, and are refused in
    // the same way.
    for (const char* name : {"wlan1", "lo", "tun0"}) {
        try {
            LAPTOP.broadcast_targets(QStringList{QString::fromLatin1(name)});
            // Reached only when nothing was thrown. An exception of another type passes the
            // handler below and fails the test as well.
            ADD_FAILURE() << name << " was taken";
        } catch (const UnknownInterfaceError& e) {
            EXPECT_EQ(e.known(), (QStringList{QStringLiteral("wlan0"), QStringLiteral("eth0")}));
            EXPECT_TRUE(std::string(e.what()).find("wlan0, eth0") != std::string::npos) << e.what();
        }
    }
}

struct HoldingCase {
    const char* ip;
    std::optional<QString> interface_name;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the row
// type.
void PrintTo(const HoldingCase& row, std::ostream* out) {
    *out << row.ip;
}

class ConnectedNetwork : public ::testing::TestWithParam<HoldingCase> {};

TEST_P(ConnectedNetwork, TheInterfaceWhoseSubnetHoldsTheAddress) {
    EXPECT_EQ(LAPTOP.interface_holding(QString::fromLatin1(GetParam().ip)),
              GetParam().interface_name);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ConnectedNetwork,
    ::testing::Values(
        HoldingCase{"192.168.50.1", QStringLiteral("wlan0")},
        HoldingCase{"192.168.50.255", QStringLiteral("wlan0")},
        HoldingCase{"127.3.4.5", QStringLiteral("lo")},
        HoldingCase{"10.8.0.6", QStringLiteral("tun0")},
        HoldingCase{"10.8.0.7", std::nullopt},  // beyond the VPN's one address
        HoldingCase{"172.16.200.77", QStringLiteral("eth0")},
        HoldingCase{"192.168.51.1", std::nullopt}, HoldingCase{"8.8.8.8", std::nullopt},
        HoldingCase{"192.168.050.1", std::nullopt},  // not plain dotted form
        HoldingCase{"192.168.50", std::nullopt}, HoldingCase{"3232248321", std::nullopt},
        HoldingCase{"192.168.50.1 ", std::nullopt}, HoldingCase{"192.168.50.256", std::nullopt}));

struct JudgeCase {
    // Also becomes part of the test's name, so it must be unique among the rows and hold only
    // letters, digits and underscores.
    const char* name;
    QByteArray payload;
    const char* reason_starts;  // empty: usable
};
void PrintTo(const JudgeCase& row, std::ostream* out) {
    *out << row.name;
}

class ReplyRules : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(ReplyRules, UsableOrSkippedWithItsReason) {
    const auto verdict = judge_reply(GetParam().payload, LAPTOP);
    if (*GetParam().reason_starts == 0) {
        EXPECT_TRUE(std::holds_alternative<UsableReply>(verdict));
        return;
    }
    // Must stop the test here, since std::get on the other alternative would throw.
    ASSERT_TRUE(std::holds_alternative<QString>(verdict));
    // Only the start is compared, so a row fixes as much of the wording as it spells out.
    EXPECT_TRUE(std::get<QString>(verdict).startsWith(QString::fromUtf8(GetParam().reason_starts)))
        << std::get<QString>(verdict).toStdString();
}

// The extra text lands inside "result", right after "role", so it must begin with a comma to keep
// the JSON valid.
QByteArray unit_reply(const char* ip, const char* more = "") {
    return QByteArray(R"({"error_code": 0, "result": {"ip": ")") + ip +
           R"(", "device_model": "K7", "hardware_version": "1.0", "role": "slave")" + more + "}}";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReplyRules,
    ::testing::Values(
        JudgeCase{"on_wifi", unit_reply("192.168.50.3"), ""},
        JudgeCase{"ports_at_the_ends", unit_reply("192.168.50.3", R"(, "qrx_port": ["1"])"), ""},
        JudgeCase{"port_65535", unit_reply("192.168.50.3", R"(, "qrx_port": [65535])"), ""},
        JudgeCase{"port_0", unit_reply("192.168.50.3", R"(, "qrx_port": [0])"),
                  "its \"qrx_port\" 0 is not a port"},
        JudgeCase{"port_65536", unit_reply("192.168.50.3", R"(, "qrx_port": [65536])"),
                  "its \"qrx_port\" 65536"},
        JudgeCase{"port_not_a_port", unit_reply("192.168.50.3", R"(, "qrx_port": "x")"),
                  "discovery reply: \"qrx_port\""},
        JudgeCase{"far_host", unit_reply("93.184.216.34"), "its \"ip\" 93.184.216.34 is not on"},
        JudgeCase{"ip_null", R"({"error_code": 0, "result": {"ip": null, "device_model": "K7",
                     "hardware_version": "1.0", "role": "slave"}})",
                  "its \"ip\" is not an IPv4"},
        JudgeCase{"ip_a_name", unit_reply("sarn.local"), "its \"ip\" is not an IPv4"},
        JudgeCase{"not_utf8", "{\"a\": \"\xff\"}", "the payload is not UTF-8"},
        JudgeCase{"not_json", "not json", "the payload is not JSON"},
        JudgeCase{"array", "[1]", "the payload is not a JSON object"},
        JudgeCase{"no_fields", R"({"error_code": 0, "result": {"ip": "192.168.50.3"}})",
                  "not a discovery reply"},
        JudgeCase{"failure", R"({"error_code": 2, "result": {}})", "not a discovery reply"},
        // A key named twice never means one thing to one reader and another to the next.
        JudgeCase{"ip_twice", unit_reply("192.168.50.3", R"(, "ip": "93.184.216.34")"),
                  "the payload is malformed JSON: the key \"ip\" appears twice in one object"},
        JudgeCase{"error_code_twice",
                  R"({"error_code": 1, "error_code": 0, "result": {"ip": "192.168.50.3",
                     "device_model": "K7", "hardware_version": "1.0", "role": "slave"}})",
                  "the payload is malformed JSON: the key \"error_code\" appears twice"},
        JudgeCase{"port_twice",
                  unit_reply("192.168.50.3", R"(, "qrx_port": [22], "qrx_port": [0])"),
                  "the payload is malformed JSON: the key \"qrx_port\" appears twice"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
