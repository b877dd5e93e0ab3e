// Discovery on the networks people have, against the simulated mesh on the real broadcast
// address inside a private network namespace: units that miss the first query, a neighbour's
// datagram that is not a reply, and replies that name a host off this computer's networks. Every
// run still finds every unit, and names what it skipped.
#include "qrx_tools/qrxv2/proto/qsn/packet.h"
#include "support/private_network.h"
#include "support/unitsim_process.h"
#include "unitsim/discovery_responder.h"
#include "wizard/discovery_runs.h"
#include "wizard/global_vars.h"
#include "wizard/scan_rules.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

using test::mesh_of;
using test::mesh_unit;

namespace {

const QString OWNER_EMAIL = QStringLiteral("owner@example.com");

// A main unit and three satellites; `faults` per unit name.
QJsonObject four_units(const QJsonObject& faults) {
    const auto unit = [&](const char* name, const char* role, const char* hw, const char* ip,
                          int port) {
        QJsonObject more{{"ip", ip}, {"qrx_port", port}, {"owner_email", OWNER_EMAIL}};
        if (faults.contains(QLatin1String(name)))
            more.insert("faults", faults.value(QLatin1String(name)));
        return mesh_unit(name, role, "K7", hw, more);
    };
    return mesh_of({unit("main", "master", "1.0", "127.0.0.1", 10022),
                    unit("hall", "slave", "2.0", "127.0.0.2", 10023),
                    unit("attic", "slave", "3.0", "127.0.0.3", 10024),
                    unit("garage", "slave", "1.0", "127.0.0.4", 10025)});
}

// What a scan of the wizard makes of the run: the main unit and the satellites it adopted.
struct Scanned {
    int satellites = 0;
    bool main_unit = false;
    wizard::DiscoveryReport report;
};

Scanned scan() {
    wizard::GlobalVars state;
    Scanned s;
    s.report = wizard::collect_replies(state).report;
    wizard::adopt_stored_replies(state);
    s.satellites = int(state.re_info().size());
    s.main_unit = state.fap_info().has_value();
    return s;
}

// ---------------------------------------------------------------- lost queries

struct LostCase {
    const char* name;
    QStringList missing;  // units that miss the first query
};
void PrintTo(const LostCase& row, std::ostream* out) {
    *out << row.name;
}

class LostFirstQuery : public ::testing::TestWithParam<LostCase> {};

TEST_P(LostFirstQuery, EveryUnitIsStillFoundInBothModes) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    QJsonObject faults;
    for (const QString& name : GetParam().missing)
        faults.insert(name, QJsonObject{{"discovery_ignore_first", 1}});
    test::UnitsimProcess sim(four_units(faults), test::on_the_discovery_port());
    sim.start();

    wizard::GlobalVars state;
    const wizard::MainUnitSearch search = wizard::search_main_unit(state);
    ASSERT_TRUE(search.main_unit.has_value());
    EXPECT_EQ(search.main_unit->ip, QStringLiteral("127.0.0.1"));
    EXPECT_GE(search.report.queries_sent, 1);

    const Scanned s = scan();
    EXPECT_TRUE(s.main_unit);
    EXPECT_EQ(s.satellites, 3);
    EXPECT_EQ(s.report.units.size(), 4);  // every unit once, though each answered again
    EXPECT_EQ(s.report.queries_sent, 3);  // loopback alone: the limited broadcast, three times
    EXPECT_TRUE(s.report.skipped.isEmpty());
    EXPECT_TRUE(sim.wait_for_lines("misses query 1", GetParam().missing.size()));
}

INSTANTIATE_TEST_SUITE_P(Rows, LostFirstQuery,
                         ::testing::Values(LostCase{"main_unit", {"main"}},
                                           LostCase{"one_satellite", {"hall"}},
                                           LostCase{"main_unit_and_satellite", {"main", "attic"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- noise before the replies

class NoiseBeforeReplies : public ::testing::TestWithParam<QString> {};

TEST_P(NoiseBeforeReplies, IsSkippedAndNamedWhileEveryUnitIsFound) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    QJsonObject mesh = four_units({});
    mesh.insert("discovery_noise", GetParam());
    test::UnitsimProcess sim(mesh, test::on_the_discovery_port());
    sim.start();

    wizard::GlobalVars state;
    const wizard::MainUnitSearch search = wizard::search_main_unit(state);
    EXPECT_TRUE(search.main_unit.has_value());

    const Scanned s = scan();
    EXPECT_TRUE(s.main_unit);
    EXPECT_EQ(s.satellites, 3);
    ASSERT_EQ(s.report.skipped.size(), 1);  // named once, though it came with every query
    EXPECT_EQ(s.report.skipped[0].count, 3);
    EXPECT_EQ(s.report.skipped_datagrams, 3);
    EXPECT_TRUE(s.report.skipped[0].sender.endsWith(QStringLiteral(":20002")))
        << s.report.skipped[0].sender.toStdString();
    const QStringList lines = wizard::skipped_datagram_lines(s.report);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("skipped a discovery datagram from ")))
        << lines[0].toStdString();
    std::printf("%s: %s\n", qPrintable(GetParam()), qPrintable(lines[0]));
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, NoiseBeforeReplies,
    ::testing::ValuesIn(std::vector<QString>(unitsim::DiscoveryResponder::NOISE_KINDS.begin(),
                                             unitsim::DiscoveryResponder::NOISE_KINDS.end())),
    [](const auto& info) { return info.param.toStdString(); });

// ---------------------------------------------------------------- replies that lie

// A reply is used only when its "ip" is on a network of this computer and its port is a port:
// otherwise the login would go to whatever host a stranger names.
TEST(RepliesThatLie, OffNetworkAddressesAndImpossiblePortsAreSkipped) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    const QJsonObject faults{
        {"hall", QJsonObject{{"discovery_result", QJsonObject{{"ip", "203.0.113.9"}}}}},
        {"attic", QJsonObject{{"discovery_result", QJsonObject{{"qrx_port", QJsonArray{0}}}}}},
        {"garage",
         QJsonObject{{"discovery_result", QJsonObject{{"qrx_port", QJsonArray{65536}}}}}}};
    test::UnitsimProcess sim(four_units(faults), test::on_the_discovery_port());
    sim.start();
    const Scanned s = scan();
    EXPECT_TRUE(s.main_unit);
    EXPECT_EQ(s.satellites, 0);
    ASSERT_EQ(s.report.skipped.size(), 3);  // each unit answers from its own address
    EXPECT_EQ(s.report.skipped_datagrams, 9);
    int off_network = 0;
    for (const auto& skipped : s.report.skipped)
        off_network += skipped.reason.contains(QStringLiteral("203.0.113.9")) ? 1 : 0;
    EXPECT_EQ(off_network, 1);
}

// An owner-first login: of two supported main units, the one of the typed account; when none
// is that account's, the first met, which the login then refuses.
TEST(OwnerFirst, TheWantedOwnersMainUnitElseTheFirst) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    test::UnitsimProcess sim(
        mesh_of({mesh_unit("neighbour", "master", "K7", "1.0",
                           {{"ip", "127.0.0.5"}, {"owner_email", "other@example.com"}}),
                 mesh_unit("main", "master", "K7", "2.0",
                           {{"ip", "127.0.0.1"}, {"owner_email", OWNER_EMAIL}})}),
        test::on_the_discovery_port());
    sim.start();
    const QString wanted = QString::fromLatin1(
        QCryptographicHash::hash(OWNER_EMAIL.toUtf8(), QCryptographicHash::Md5).toHex());
    wizard::GlobalVars state;
    const auto mine = wizard::search_main_unit(state, {}, wanted);
    ASSERT_TRUE(mine.main_unit);
    EXPECT_EQ(mine.main_unit->ip, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(state.owner(), wanted);

    wizard::GlobalVars other;
    const auto nobody = wizard::search_main_unit(other, {}, QStringLiteral("0123"));
    ASSERT_TRUE(nobody.main_unit);
    EXPECT_EQ(nobody.main_unit->ip, QStringLiteral("127.0.0.5"));
    EXPECT_NE(other.owner(), QStringLiteral("0123"));
}

}  // namespace
