// Reading a unit's fault description: every accepted form, and a clear error for each bad one.
#include "faults.h"
#include "simulated_unit.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

using namespace unitsim;

namespace {

UnitFaults read(const char* json) {
    return UnitFaults::from_json(QJsonDocument::fromJson(json).object());
}

std::string error_of(const char* json) {
    try {
        read(json);
    } catch (const FaultConfigError& e) {
        return e.what();
    }
    // Matches none of the expected messages, so an entry that is wrongly accepted fails the
    // comparison.
    return "<no error>";
}

// The discovery faults are read beside the others, from the same object, in one place: the
// unit's services skip them, the responder takes them.
TEST(DiscoveryFaults, ReadInOnePlaceAndBadValuesNamed) {
    const QJsonObject all = QJsonDocument::fromJson(R"({
        "discovery": "not_json", "discovery_offline_seconds": 2.5,
        "discovery_result": {"owner": "x"}, "discovery_ignore_first": 3,
        "discovery_from": "127.0.0.9", "discovery_delay_ms": 40, "slow_answer_ms": 1})")
                                .object();
    const unitsim::DiscoveryFaults f = unitsim::DiscoveryFaults::from_json(all);
    EXPECT_EQ(f.answer, unitsim::DiscoveryFaults::Answer::not_json);
    EXPECT_EQ(f.offline_seconds, 2.5);
    EXPECT_EQ(f.result.value("owner").toString(), QStringLiteral("x"));
    EXPECT_EQ(f.ignore_first, 3);
    EXPECT_EQ(f.from, QStringLiteral("127.0.0.9"));
    EXPECT_EQ(f.delay_ms, 40);
    EXPECT_NO_THROW(read(R"({"discovery": "silent", "discovery_delay_ms": 5})"));

    const std::pair<const char*, const char*> bad[] = {
        {R"({"discovery": "loud"})", "fault \"discovery\": unknown discovery fault"},
        {R"({"discovery_offline_seconds": -1})", "fault \"discovery_offline_seconds\""},
        {R"({"discovery_result": 3})", "fault \"discovery_result\""},
        {R"({"discovery_ignore_first": 1.5})", "fault \"discovery_ignore_first\""},
        {R"({"discovery_from": "not an address"})", "fault \"discovery_from\""},
        {R"({"discovery_delay_ms": 60001})", "fault \"discovery_delay_ms\""},
    };
    for (const auto& [json, says] : bad) {
        SCOPED_TRACE(json);
        try {
            unitsim::DiscoveryFaults::from_json(QJsonDocument::fromJson(json).object());
            ADD_FAILURE() << "taken";
        } catch (const unitsim::FaultConfigError& e) {
            EXPECT_TRUE(std::string(e.what()).find(says) == 0) << e.what();
        }
    }
}

}  // namespace

TEST(UnitFaultsConfig, EveryFormIsRead) {
    const UnitFaults none = read("{}");
    EXPECT_FALSE(none.refuse_login || none.silent || none.new_host_key);
    EXPECT_FALSE(none.wrong_tid || none.close_after_chunk || none.upgrade_error);

    const UnitFaults f = read(R"({
        "refuse_login": true, "new_host_key": true, "reject_association": 9,
        "close_after_chunk": {"chunk": 2, "opcode": "0xC407"},
        "wrong_checksum": 4, "wrong_tid": false,
        "business_error": {"answer": 3, "code": 200}, "management_error": 2,
        "unknown_business_flags": {"answer": 1, "flags": 0},
        "silent": {"answer": 5}, "slow_answer_ms": 40,
        "upgrade_error": {"error_code": 17, "message": "no space"},
        "drip_upload_answer_ms": 500, "upload_answer_bytes": 66560,
        "discovery": "silent"})");
    EXPECT_TRUE(f.refuse_login);
    EXPECT_TRUE(f.new_host_key);
    EXPECT_EQ(f.reject_association, 9);
    ASSERT_TRUE(f.close_after_chunk);
    EXPECT_EQ(f.close_after_chunk->index, 2);
    EXPECT_EQ(f.close_after_chunk->opcode, 0xC407);
    ASSERT_TRUE(f.wrong_checksum);
    EXPECT_EQ(f.wrong_checksum->index, 4);
    EXPECT_FALSE(f.wrong_checksum->opcode);
    EXPECT_FALSE(f.wrong_tid);
    ASSERT_TRUE(f.business_error);
    EXPECT_EQ(f.business_error->at.index, 3);
    EXPECT_EQ(f.business_error->value, 200);
    ASSERT_TRUE(f.management_error);
    EXPECT_EQ(f.management_error->value, 1);  // the default code
    ASSERT_TRUE(f.unknown_business_flags);
    EXPECT_EQ(f.unknown_business_flags->value, 0);
    EXPECT_FALSE(f.silent);
    ASSERT_TRUE(f.silent_from);
    EXPECT_EQ(f.silent_from->index, 5);
    EXPECT_EQ(f.answer_delay.count(), 40);
    ASSERT_TRUE(f.upgrade_error);
    EXPECT_EQ(f.upgrade_error->error_code, 17);
    EXPECT_EQ(f.upgrade_error->message, "no space");
    EXPECT_EQ(f.upload_answer_drip.count(), 500);
    EXPECT_EQ(f.upload_answer_bytes, 66560);

    EXPECT_EQ(read(R"({"reject_association": true})").reject_association, 1);
    EXPECT_EQ(read(R"({"upgrade_error": true})").upgrade_error->error_code, 1);
    EXPECT_TRUE(read(R"({"silent": true})").silent);
}

TEST(UnitFaultsConfig, PacketSelectorMatchesByConnectionOrByOpcode) {
    // Without an opcode, the index is compared with the first argument, the packet's number on the
    // connection; the second argument is ignored.
    const PacketSelector any{3, std::nullopt};
    EXPECT_TRUE(any.matches(3, 1, 0xC407));
    EXPECT_FALSE(any.matches(2, 2, 0xC407));
    const PacketSelector upgrade{2, 0xC407};
    // With an opcode, the index is compared with the second argument, the count within that
    // opcode: the fourth packet matches because it is the second of 0xC407.
    EXPECT_TRUE(upgrade.matches(4, 2, 0xC407));
    // Both counts equal 2 here, so only the opcode can rule the packet out.
    EXPECT_FALSE(upgrade.matches(2, 2, 0x0001));
}

TEST(UnitFaultsConfig, BadEntriesNameTheirKey) {
    struct Case {
        const char* json;
        const char* message;
    };
    // Ranges differ by entry: packet numbers start at 1, business codes run from 0 to 255, and
    // delays end at 600000 ms. The entry "chunk" belongs to close_after_chunk alone, while the
    // other selectors use "answer". Each text holds a single mistake, so the expected message does
    // not depend on the order of checking.
    const Case cases[] = {
        {R"({"wrong_tdi": 1})", "fault \"wrong_tdi\": unknown fault"},
        {R"({"wrong_tid": 0})",
         "fault \"wrong_tid\": expected a whole number from 1 to 2147483647"},
        {R"({"wrong_tid": 1.5})",
         "fault \"wrong_tid\": expected a whole number from 1 to 2147483647"},
        {R"({"wrong_tid": "3"})",
         "fault \"wrong_tid\": expected a packet number or an object with \"answer\""},
        {R"({"wrong_tid": {"chunk": 3}})", "fault \"wrong_tid\": unknown entry \"chunk\""},
        {R"({"close_after_chunk": {"answer": 3}})",
         "fault \"close_after_chunk\": unknown entry \"answer\""},
        {R"({"business_error": {"answer": 1, "code": 256}})",
         "fault \"business_error\": expected a whole number from 0 to 255"},
        {R"({"wrong_tid": {"answer": 1, "opcode": "0x10000"}})",
         "fault \"wrong_tid\": \"opcode\" is not a 16-bit number"},
        {R"({"refuse_login": 1})", "fault \"refuse_login\": expected true or false"},
        {R"({"reject_association": 300})",
         "fault \"reject_association\": expected a whole number from 0 to 255"},
        {R"({"slow_answer_ms": -1})",
         "fault \"slow_answer_ms\": expected a whole number from 0 to 600000"},
        {R"({"upgrade_error": 0})",
         "fault \"upgrade_error\": expected a whole number from 1 to 2147483647"},
        {R"({"upgrade_error": {"code": 3}})", "fault \"upgrade_error\": unknown entry \"code\""},
        {R"({"upgrade_error": "yes"})",
         "fault \"upgrade_error\": expected true, a non-zero error code or an object"},
        {R"({"drip_upload_answer_ms": 600001})",
         "fault \"drip_upload_answer_ms\": expected a whole number from 0 to 600000"},
        {R"({"upload_answer_bytes": 0})",
         "fault \"upload_answer_bytes\": expected a whole number from 1 to 67108864"},
        {R"({"times": 0})", "fault \"times\": expected a whole number from 1 to 2147483647"},
        {R"({"times": true})", "fault \"times\": expected a whole number from 1 to 2147483647"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.json), c.message) << c.json;
}

TEST(UnitFaultsConfig, TimesLimitsTheFaultsToTheFirstConnections) {
    struct Row {
        const char* json;
        int faulty_connections;  // connections 1..n show the faults, later ones none
    };
    // The faults stay the same and only "times" changes; without it all five connections are
    // faulty.
    const Row rows[] = {
        {R"({"refuse_login": true, "wrong_tid": 3, "upgrade_error": 7, "times": 2})", 2},
        {R"({"refuse_login": true, "wrong_tid": 3, "upgrade_error": 7, "times": 1})", 1},
        {R"({"refuse_login": true, "wrong_tid": 3, "upgrade_error": 7})", 5},
    };
    for (const Row& row : rows) {
        test::TempDir dir;
        UnitFaults faults = read(row.json);
        // Set after reading, to show that "times" does not limit it: a new host key belongs to the
        // unit's start and not to one connection.
        faults.new_host_key = true;
        SimulatedUnit unit(UnitSettings{QStringLiteral("unit"), dir.file("unit"), {}, {}, faults});
        for (int n = 1; n <= 5; ++n) {
            // Each call stands for one new connection and counts as such, so it is made exactly
            // once per round.
            const UnitFaults f = unit.connection_faults();
            // With "times" at 2, connections 1 and 2 are faulty and 3 to 5 are not.
            const bool faulty = n <= row.faulty_connections;
            EXPECT_EQ(f.refuse_login, faulty) << row.json << " connection " << n;
            EXPECT_EQ(f.wrong_tid.has_value(), faulty) << row.json << " connection " << n;
            EXPECT_EQ(f.upgrade_error.has_value(), faulty) << row.json << " connection " << n;
            EXPECT_TRUE(f.new_host_key) << "the host key of the start stays";
        }
    }
}
