// Find-master and collect mode against a scripted peer on loopback: which replies are skipped
// (and named), and what each run leaves in the record (the wizard state included). Nothing a
// peer sends ends a run: only the silence after the last query and datagram, or the run limit.
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/error/errors.h"
#include "qrx_tools/qrxv2/proto/qsn/client.h"
#include "qrx_tools/qrxv2/proto/qsn/transaction.h"
#include "support/qsn_peer.h"
#include "support/temp_dir.h"
#include "wizard/global_vars.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace qrxv2;
using test::QsnPeer;

namespace {

const QString LOOPBACK = QStringLiteral("127.0.0.1");
const QByteArray QUERY = QByteArrayLiteral("[]");
// Every run that ends by its time-out has all its replies queued before it starts receiving,
// so this short wait loses nothing.
constexpr double QUIET = 0.3;

// One discovery reply's text; `owner` null leaves the key out.
QByteArray reply(const char* role, const char* model, const char* hw, const char* owner,
                 const char* more = "") {
    // The text is joined without any escaping, so the arguments must hold nothing that JSON would
    // need escaped, such as a quote or a backslash.
    QByteArray r =
        QByteArray(R"({"error_code": 0, "result": {"ip": "127.0.0.2", "device_model": ")") + model +
        R"(", "hardware_version": ")" + hw + R"(", "role": ")" + role + '"';
    // Only a null pointer drops the key. An empty string would still write "owner" with an empty
    // value, which is a different reply.
    if (owner)
        r += QByteArray(R"(, "owner": ")") + owner + '"';
    // The first brace closes "result" and the second the whole object, so `more` lands inside
    // "result" and has to bring its own leading comma, as in `, "qrx_port": [10022]`.
    return r + more + "}}";
}

// Builds the expected unit from a reply's own text, so a comparison with fap_info tells which
// reply was recorded. Text that is not JSON would give from_result() an empty object instead of
// failing here.
UnitInfo unit_of(const QByteArray& reply_text) {
    return UnitInfo::from_result(
        QJsonDocument::fromJson(reply_text).object().value(QStringLiteral("result")).toObject());
}

// One transaction in the given mode: the request goes to the peer, the peer's answers queue up,
// then the transaction receives. The error that ended the run, if any, is returned by name.
struct RunResult {
    // Stays empty when recv() throws, because the assignment is then never reached; `error` is the
    // empty one when recv() returns.
    std::optional<QByteArray> returned;
    std::string error;
    // A copy, since the client that made the report is destroyed when run_transaction() returns.
    DiscoveryReport report;
};

// Turns the exception into a string that a table row can be compared with. The clauses are tried
// in order, so std::exception must stay last or it would catch the named types derived from it
// first. The pointer must not be null: callers pass std::current_exception() from inside a catch
// block.
std::string error_name(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const compat::TimeoutError&) {
        return "TimeoutError";
    } catch (const compat::JsonError&) {
        return "JsonError";
    } catch (const compat::LookupError&) {
        return "LookupError";
    } catch (const CorruptedPacketError&) {
        return "CorruptedPacketError";
    } catch (const ChecksumError&) {
        return "ChecksumError";
    } catch (const std::exception& other) {
        return std::string("unexpected: ") + other.what();
    }
}

// `findall` picks the mode: 0 is find-master, 1 is collect. Everything happens on one thread,
// which works because the peer's datagrams wait in the client's socket until recv() takes them.
// Each call makes a new peer and client, so only `record` carries anything from one run to the
// next.
RunResult run_transaction(DiscoveryRecord& record, int findall,
                          const QList<QByteArray>& datagrams) {
    QsnPeer peer;
    QSNClient client(LOOPBACK, peer.port(), QUIET, &record);
    QSNTransaction t(client, 1, findall);
    EXPECT_EQ(t.send(QUERY), QUERY);
    // The peer learns where to answer from the datagram it receives, so this has to come before
    // reply(). EXPECT is used because an ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(peer.receive().has_value());
    peer.reply(datagrams);
    RunResult run;
    try {
        run.returned = t.recv();
    } catch (...) {
        run.error = error_name(std::current_exception());
    }
    // Read after the try block, so that a run ended by an error still hands over what it skipped.
    run.report = client.report();
    return run;
}

// Wraps each payload in a well-formed datagram, even a payload that is not JSON. Tests that need a
// broken datagram cut or change the bytes afterwards.
QList<QByteArray> datagrams_of(const std::vector<QByteArray>& payloads) {
    QList<QByteArray> list;
    for (const QByteArray& p : payloads) list.append(QsnPeer::datagram(p));
    return list;
}

// ---------------------------------------------------------------- find-master mode

const QByteArray SAT_K7 = reply("slave", "K7", "1.0", "sat");
const QByteArray SAT_K5 = reply("slave", "K5", "1.0", "sat5");
// This one and the next are the replies that end a find-master run. They share an owner, so the
// owner alone cannot tell which of the two was taken; the returned bytes can.
const QByteArray MAIN_K7_10 = reply("master", "K7", "1.0", "owner-k7");
const QByteArray MAIN_K7_20 = reply("master", "K7", "2.0", "owner-k7");
// Not a K7, so it is only a fallback: it is recorded in fap_info and the run goes on. Its port is
// a list holding a number, while the K9 below has a list of strings; both forms are accepted.
const QByteArray MAIN_K5 = reply("master", "K5", "1.0", "owner-k5", R"(, "qrx_port": [10022])");
const QByteArray MAIN_K9 =
    reply("master", "K9", "1.0", "owner-k9", R"(, "qrx_port": ["10023", "1"])");
// A K7 whose hardware version does not end the run, so it is treated as a fallback like the K5 and
// the K9.
const QByteArray MAIN_K7_40 = reply("master", "K7", "4.0", "owner-k7-40");

struct FindCase {
    const char* name;
    std::vector<QByteArray> replies;  // datagram payloads, in arrival order
    std::optional<QByteArray> returned;
    std::string error;                   // the error that ends the run, or empty
    std::optional<QByteArray> fap_from;  // the reply that fap_info was built from
    // The owner of the last main unit accepted, be it a fallback or the one that ended the run. It
    // can therefore belong to another unit than `fap_from`: MAIN_K9 followed by MAIN_K7_10 leaves
    // the K9 in fap_info but "owner-k7" here.
    QString owner;
};
// Rows are listed by name (also in the test runner's list).
void PrintTo(const FindCase& row, std::ostream* out) {
    *out << row.name;
}

class FindMaster : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindMaster, SkipsEndsAndRecords) {
    const FindCase& c = GetParam();
    MemoryDiscoveryRecord record;
    const RunResult run = run_transaction(record, 0, datagrams_of(c.replies));
    EXPECT_EQ(run.error, c.error);
    // Compares the raw payload, so the reply must come back byte for byte and not as JSON written
    // anew.
    EXPECT_EQ(run.returned, c.returned);
    EXPECT_EQ(record.owner, c.owner);
    // Only a fallback fills fap_info. A unit that ends the run is returned and sets the owner, but
    // leaves fap_info as it was, so a run without a fallback must leave it empty.
    if (c.fap_from) {
        EXPECT_EQ(record.fap_info, unit_of(*c.fap_from));
    } else {
        EXPECT_FALSE(record.fap_info.has_value());
    }
    // Storing raw replies belongs to collect mode; find-master must leave the list alone.
    EXPECT_TRUE(record.scan_result_arr.isEmpty());
}

// Order matters within a row. In the first, MAIN_K5 stands after the reply that ends the run, so
// an empty fap_info shows that nothing later was read. In the second, MAIN_K7_10 comes last: the
// run only returns it if each bad reply before it was passed over, and the empty fap_info shows
// that none of those was taken as a fallback. Row names become test names, so they must be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, FindMaster,
    ::testing::Values(
        FindCase{"satellites_skipped_then_k7_hw_2_ends_at_once",
                 {SAT_K7, SAT_K5, MAIN_K7_20, MAIN_K5},
                 MAIN_K7_20,
                 "",
                 std::nullopt,
                 "owner-k7"},
        FindCase{"failures_and_incomplete_replies_skipped",
                 {R"({"error_code": 1, "result": {"ip": "a", "device_model": "K7",
                     "hardware_version": "1.0", "role": "master", "owner": "x"}})",
                  R"({"error_code": "0", "result": {"ip": "a", "device_model": "K7",
                     "hardware_version": "1.0", "role": "master", "owner": "x"}})",
                  R"({"result": {"ip": "a", "device_model": "K7", "hardware_version": "1.0",
                     "role": "master", "owner": "x"}})",
                  R"({"error_code": 0})",
                  R"({"error_code": 0, "result": {"device_model": "K7",
                     "hardware_version": "1.0", "role": "master", "owner": "x"}})",
                  R"({"error_code": 0, "result": {"ip": "a", "device_model": "K7",
                     "hardware_version": "1.0", "owner": "x"}})",
                  R"({"error_code": 7, "result": "not an object"})",
                  R"({"error_code": 0, "result": {"ip": "a", "device_model": "K7",
                     "hardware_version": "1.0", "role": "Master", "owner": "x"}})",
                  "not json", "[1, 2]", R"({"error_code": 0, "result": ["ip"]})",
                  reply("master", "K7", "3.0", nullptr),
                  reply("master", "K5", "1.0", "o", R"(, "qrx_port": 22)"),
                  reply("master", "K7", "3.0", "o", R"(, "qrx_port": "junk")"),
                  reply("master", "K7", "3.0", "o", R"(, "qrx_port": [0])"),
                  reply("master", "K7", "3.0", "o", R"(, "qrx_port": [65536])"),
                  R"({"error_code": 0, "result": {"ip": "203.0.113.9", "device_model": "K7",
                     "hardware_version": "1.0", "role": "master", "owner": "far"}})",
                  R"({"error_code": 0, "result": {"ip": "127.1", "device_model": "K7",
                     "hardware_version": "1.0", "role": "master", "owner": "short"}})",
                  MAIN_K7_10},
                 MAIN_K7_10,
                 "",
                 std::nullopt,
                 "owner-k7"},
        FindCase{"fallback_main_unit_stays_after_time_out",
                 {MAIN_K5, SAT_K7},
                 std::nullopt,
                 "TimeoutError",
                 MAIN_K5,
                 "owner-k5"},
        FindCase{"fallback_then_k7_later_in_the_same_run",
                 {MAIN_K9, SAT_K7, MAIN_K7_10},
                 MAIN_K7_10,
                 "",
                 MAIN_K9,
                 "owner-k7"},
        FindCase{"latest_fallback_wins",
                 {MAIN_K5, MAIN_K9},
                 std::nullopt,
                 "TimeoutError",
                 MAIN_K9,
                 "owner-k9"},
        FindCase{"model_and_hardware_version_match_exactly",
                 {reply("master", "k7", "1.0", "a"), reply("master", "K7", "1.0.0", "b"),
                  reply("master", "K7", "1", "c"), MAIN_K7_40},
                 std::nullopt,
                 "TimeoutError",
                 MAIN_K7_40,
                 "owner-k7-40"},
        FindCase{"nobody_answers", {}, std::nullopt, "TimeoutError", std::nullopt, ""},
        FindCase{"fallback_without_owner_is_skipped",
                 {MAIN_K9, reply("master", "K5", "2.0", nullptr)},
                 std::nullopt,
                 "TimeoutError",
                 MAIN_K9,
                 "owner-k9"},
        FindCase{"hardware_version_a_number_is_a_fallback",
                 {R"({"error_code": 0, "result": {"ip": "127.0.0.2", "device_model": "K7",
                     "hardware_version": 1.0, "role": "master", "owner": "n"}})",
                  SAT_K7},
                 std::nullopt,
                 "TimeoutError",
                 R"({"error_code": 0, "result": {"ip": "127.0.0.2", "device_model": "K7",
                     "hardware_version": 1.0, "role": "master", "owner": "n"}})",
                 "n"},
        FindCase{"device_model_a_number_is_a_fallback_until_a_k7_answers",
                 {R"({"error_code": 0, "result": {"ip": "127.0.0.2", "device_model": 7,
                     "hardware_version": "1.0", "role": "master", "owner": "n"}})",
                  MAIN_K7_10},
                 MAIN_K7_10,
                 "",
                 R"({"error_code": 0, "result": {"ip": "127.0.0.2", "device_model": 7,
                     "hardware_version": "1.0", "role": "master", "owner": "n"}})",
                 "owner-k7"},
        FindCase{"repeated_fallback_is_one_unit",
                 {MAIN_K5, MAIN_K5, SAT_K7, MAIN_K5},
                 std::nullopt,
                 "TimeoutError",
                 MAIN_K5,
                 "owner-k5"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two kinds of fault come from one socket: a datagram cut to 15 bytes, and a whole datagram whose
// payload is not JSON. Both go under one entry, and the MAIN_K7_10 after them still ends the run.
TEST(FindMasterDatagrams, MalformedDatagramIsSkippedAndNamedOncePerSender) {
    MemoryDiscoveryRecord record;
    QList<QByteArray> datagrams = datagrams_of({MAIN_K5});
    datagrams.append(QsnPeer::datagram(MAIN_K7_10).left(15));
    datagrams.append(QsnPeer::datagram("not json"));
    datagrams.append(QsnPeer::datagram(MAIN_K7_10));
    const RunResult run = run_transaction(record, 0, datagrams);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.returned, MAIN_K7_10);
    // The K5 came before the faulty datagrams, and skipping those does not undo the fallback
    // already recorded.
    EXPECT_EQ(record.fap_info, unit_of(MAIN_K5));
    EXPECT_EQ(record.owner, QStringLiteral("owner-k7"));
    ASSERT_EQ(run.report.skipped.size(), 1);
    // The entry keeps the reason of the sender's first fault; the later "not json" only raises the
    // count to 2.
    EXPECT_TRUE(run.report.skipped[0].reason.contains(QStringLiteral("Size 15 is too small")))
        << run.report.skipped[0].reason.toStdString();
    EXPECT_EQ(run.report.skipped[0].count, 2);
    // The sender is written as address and port. The port belongs to the peer inside
    // run_transaction(), out of reach here, so only the address is checked.
    EXPECT_TRUE(run.report.skipped[0].sender.startsWith(QStringLiteral("127.0.0.1:")));
}

TEST(FindMasterDatagrams, OutputFileLeavesNothingToParse) {
    test::TempDir dir;
    MemoryDiscoveryRecord record;
    QsnPeer peer;
    QSNClient client(LOOPBACK, peer.port(), QUIET, &record);
    QSNTransaction t(client, 1, 0);
    t.send(QUERY);
    ASSERT_TRUE(peer.receive());
    peer.reply(datagrams_of({MAIN_K7_10}));
    const QString path = dir.file(QStringLiteral("reply.json"));
    // With a path, the reply's bytes go to the file and nothing is left for find-master to read as
    // JSON, hence JsonError even though a good main unit answered. The file is complete all the
    // same, as the lines below check.
    EXPECT_THROW(t.recv(path), compat::JsonError);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), MAIN_K7_10);
}

// ---------------------------------------------------------------- collect mode

TEST(Collect, DistinctUsableRepliesInArrivalOrder) {
    const QByteArray a =
        R"({"error_code": 0, "result": {"ip": "127.0.0.3", "device_model": "K7",
            "hardware_version": "1.0", "role": "slave"}})";
    // The same fields and values as `a` in another order. Replies are told apart by their bytes,
    // not by their parsed content, so this counts as a second unit.
    const QByteArray reordered =
        R"({"result": {"role": "slave", "ip": "127.0.0.3", "device_model": "K7",
            "hardware_version": "1.0"}, "error_code": 0})";
    MemoryDiscoveryRecord record;
    // Of the seven datagrams, `a` and `reordered` are kept, two are repeats of `a`, and three are
    // unusable: "not json", the empty payload and the two bytes that are not valid text.
    const RunResult run = run_transaction(
        record, 1, datagrams_of({a, a, reordered, "not json", QByteArray(), a, "\xff\xfe"}));
    EXPECT_EQ(run.error, "TimeoutError");  // the normal end
    EXPECT_FALSE(run.returned.has_value());
    EXPECT_EQ(record.scan_result_arr, (QList<QByteArray>{a, reordered}));
    EXPECT_EQ(run.report.units.size(), 2);
    // The repeats of `a` are dropped without being counted as skipped; only the three unusable
    // payloads are.
    EXPECT_EQ(run.report.skipped_datagrams, 3);
    EXPECT_EQ(record.owner, QString());
    EXPECT_FALSE(record.fap_info.has_value());
}

// A reader that comes late (a busy machine) finds the replies queued in its socket: the silence
// is counted from what it has read, and what waits there is read before the run ends.
TEST(Collect, RepliesQueuedWhileTheReaderWasBusyAreRead) {
    MemoryDiscoveryRecord record;
    QsnPeer peer;
    const double silence = 0.05;
    QSNClient client(LOOPBACK, peer.port(), silence, &record);
    client.set_query_rounds(1);
    QSNTransaction t(client, 1, 1);
    t.send(QUERY);
    ASSERT_TRUE(peer.receive().has_value());
    peer.reply(datagrams_of({SAT_K7, SAT_K5}));
    std::this_thread::sleep_for(std::chrono::duration<double>(4 * silence));  // the busy reader
    EXPECT_THROW(t.recv(), compat::TimeoutError);  // the normal end of a collect run
    EXPECT_EQ(record.scan_result_arr, (QList<QByteArray>{SAT_K7, SAT_K5}));
}

// A reply speaks only for the address it came from: the same reply sent by another address is
// skipped in both modes, named once per sender, and the real unit is still taken.
TEST(RepliesFromTheirSender, AnotherAddressCannotSpeakForAUnit) {
    const QByteArray main = reply("master", "K7", "1.0", "owner-k7");  // names 127.0.0.2
    for (const int findall : {0, 1}) {
        SCOPED_TRACE(findall);
        MemoryDiscoveryRecord record;
        QsnPeer peer;
        QSNClient client(LOOPBACK, peer.port(), QUIET, &record);
        QSNTransaction t(client, 1, findall);
        t.send(QUERY);
        ASSERT_TRUE(peer.receive().has_value());
        peer.reply_from(QStringLiteral("127.0.0.9"), {QsnPeer::datagram(main)});
        peer.reply_from(QStringLiteral("127.0.0.9"), {QsnPeer::datagram(main)});
        peer.reply({QsnPeer::datagram(main)});  // from 127.0.0.2, the address it names
        std::optional<QByteArray> got;
        try {
            got = t.recv();
        } catch (const compat::TimeoutError&) {
        }
        const DiscoveryReport& report = client.report();
        ASSERT_EQ(report.skipped.size(), 1);
        EXPECT_TRUE(report.skipped[0].sender.startsWith(QStringLiteral("127.0.0.9:")));
        EXPECT_EQ(report.skipped[0].count, 2);
        EXPECT_EQ(report.skipped[0].reason,
                  QStringLiteral("its \"ip\" 127.0.0.2 is not the address it came from"));
        ASSERT_EQ(report.units.size(), 1);
        EXPECT_TRUE(report.units[0].sender.startsWith(QStringLiteral("127.0.0.2:")));
        if (findall == 0) {
            EXPECT_EQ(got, main);
        } else {
            EXPECT_EQ(record.scan_result_arr, QList<QByteArray>{main});
        }
    }
}

TEST(Collect, MalformedDatagramIsSkippedAndTheRunGoesOn) {
    MemoryDiscoveryRecord record;
    QList<QByteArray> datagrams = datagrams_of({SAT_K7});
    QByteArray bad = QsnPeer::datagram(SAT_K5);
    // Changes a byte but keeps the length, so the datagram is not refused for its size and the
    // checksum is what must catch it.
    bad[bad.size() - 1] = 'X';
    datagrams << bad << QsnPeer::datagram(MAIN_K7_10);
    const RunResult run = run_transaction(record, 1, datagrams);
    EXPECT_EQ(run.error, "TimeoutError");
    // The reply sent after the damaged one is still collected, which shows that the run went on.
    EXPECT_EQ(record.scan_result_arr, (QList<QByteArray>{SAT_K7, MAIN_K7_10}));
    ASSERT_EQ(run.report.skipped.size(), 1);
    EXPECT_TRUE(run.report.skipped[0].reason.startsWith(QStringLiteral("Checksum")))
        << run.report.skipped[0].reason.toStdString();
}

// A reply that names a key twice is malformed in both modes: skipped, named with its reason,
// and the unit's well-formed reply after it is still taken.
TEST(RepliesFromTheirSender, AReplyNamingAKeyTwiceIsSkippedAndNamed) {
    const QByteArray twice = reply("master", "K7", "1.0", "owner-k7", R"(, "ip": "127.0.0.9")");
    const QByteArray main = reply("master", "K7", "1.0", "owner-k7");
    for (const int findall : {0, 1}) {
        SCOPED_TRACE(findall);
        MemoryDiscoveryRecord record;
        const RunResult run = run_transaction(record, findall, datagrams_of({twice, twice, main}));
        ASSERT_EQ(run.report.skipped.size(), 1);
        EXPECT_EQ(run.report.skipped[0].count, 2);
        EXPECT_EQ(run.report.skipped[0].reason,
                  QStringLiteral(
                      "the payload is malformed JSON: the key \"ip\" appears twice in one object"));
        ASSERT_EQ(run.report.units.size(), 1);
        if (findall == 0) {
            EXPECT_EQ(run.returned, main);
        } else {
            EXPECT_EQ(record.scan_result_arr, QList<QByteArray>{main});
        }
    }
}

// Counts what the receiving thread has taken, so that a sender can wait for it.
class CountingRecord : public MemoryDiscoveryRecord {
public:
    // Runs on the receiving thread. The reply is stored before the counter goes up, so a sender
    // that reads taken >= n knows that n replies are already out of the socket and in the list.
    void append_scan_result(const QByteArray& raw) override {
        MemoryDiscoveryRecord::append_scan_result(raw);
        taken.fetch_add(1);
    }
    // Atomic because the receiving thread writes it while the sending thread polls it.
    std::atomic<int> taken{0};
};

// Past 1,024 units a run keeps no more, says so once, and still ends by the silence.
TEST(Collect, TheUnitLimitIsSaidOnce) {
    CountingRecord record;
    QsnPeer peer;
    constexpr double silence = 1.0;  // longer than the sender ever waits for the receiver
    QSNClient client(LOOPBACK, peer.port(), silence, &record);
    QSNTransaction t(client, 1, 1);
    t.send(QUERY);
    ASSERT_TRUE(peer.receive().has_value());
    // Two more than the limit of 1,024, which gives the two skipped datagrams expected below.
    const int units = QSNClient::MAX_UNITS_PER_RUN + 2;
    std::thread sender([&] {
        // A loopback socket drops what overflows its buffer, so the sender keeps at most one
        // batch ahead of the receiver (and gives up waiting well inside the receive time-out).
        constexpr int batch = 32;
        for (int i = 0; i < units; ++i) {
            // The port makes each reply's bytes differ, so each is a new unit and not a repeat. It
            // runs from 1 to 1,026, all valid ports; 0 would get the reply skipped for another
            // reason.
            peer.reply(datagrams_of(
                {reply("slave", "K7", "1.0", "o",
                       QStringLiteral(R"(, "qrx_port": [%1])").arg(i + 1).toUtf8().constData())}));
            const int sent = i + 1;
            // Waits after 32, 64 and so on up to 1,024 replies. Past the limit nothing more is
            // stored and `taken` stops growing, so waiting there would only run into the give-up
            // time.
            if (sent % batch == 0 && sent <= QSNClient::MAX_UNITS_PER_RUN) {
                const auto give_up =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
                while (record.taken.load() < sent && std::chrono::steady_clock::now() < give_up)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    });
    std::string error;
    try {
        t.recv();
    } catch (...) {
        error = error_name(std::current_exception());
    }
    // The thread uses `peer` and `record` by reference, and destroying a std::thread that was not
    // joined ends the program. So the join comes before any ASSERT that could leave the test, and
    // the catch above makes sure it is reached.
    sender.join();
    EXPECT_EQ(error, "TimeoutError");
    EXPECT_EQ(record.scan_result_arr.size(), QSNClient::MAX_UNITS_PER_RUN);
    const DiscoveryReport& report = client.report();
    EXPECT_TRUE(report.unit_limit_reached);
    EXPECT_EQ(report.skipped_datagrams, 2);
    // Both surplus replies share one entry, so the limit is named once however many units follow.
    ASSERT_EQ(report.skipped.size(), 1);
    EXPECT_TRUE(report.skipped[0].reason.startsWith(QStringLiteral("more than 1024 units")));
}

TEST(Collect, SecondRunInTheWizardStateAppendsOnlyNewReplies) {
    wizard::GlobalVars state;
    EXPECT_EQ(run_transaction(state, 1, datagrams_of({MAIN_K7_10, SAT_K7})).error, "TimeoutError");
    // This run has a new client, so the repeats can only be recognised from what the state already
    // holds. SAT_K7 and MAIN_K7_10 are there from the first run, and only SAT_K5 is added, at the
    // end.
    EXPECT_EQ(run_transaction(state, 1, datagrams_of({SAT_K7, SAT_K5, MAIN_K7_10})).error,
              "TimeoutError");
    EXPECT_EQ(state.scan_result_arr(), (QList<QByteArray>{MAIN_K7_10, SAT_K7, SAT_K5}));
    // Collect mode parses nothing, so nothing else is written.
    EXPECT_FALSE(state.fap_info().has_value());
    EXPECT_EQ(state.owner(), QString());
}

TEST(Collect, OutputFileIsOverwrittenAndNothingCollected) {
    test::TempDir dir;
    MemoryDiscoveryRecord record;
    QsnPeer peer;
    QSNClient client(LOOPBACK, peer.port(), QUIET, &record);
    QSNTransaction t(client, 1, 1);
    t.send(QUERY);
    ASSERT_TRUE(peer.receive());
    peer.reply(datagrams_of({MAIN_K7_10, SAT_K5}));
    const QString path = dir.file(QStringLiteral("reply.json"));
    // Find-master fails with JsonError when given a path, as it must parse the reply. Collect mode
    // goes on receiving into the file until the silence, so it ends by its usual time-out.
    EXPECT_THROW(t.recv(path), compat::TimeoutError);
    EXPECT_TRUE(record.scan_result_arr.isEmpty());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), SAT_K5);  // each reply overwrote the one before
}

// ---------------------------------------------------------------- the run's limit

// A host that keeps sending valid replies restarts every receive's wait; the run's own limit
// still ends it, in both modes, as its time-out would.
TEST(DiscoveryRunLimit, ASenderThatNeverFallsSilentCannotHoldTheRun) {
    // The sender repeats a satellite's reply, which ends neither mode: find-master skips
    // satellites, and collect sees a repeat of a unit it has.
    for (const int findall : {0, 1}) {
        SCOPED_TRACE(findall == 0 ? "find-master" : "collect");
        MemoryDiscoveryRecord record;
        QsnPeer peer;
        // The 2-second wait is far longer than the 20 ms between datagrams and the 0.5-second run
        // limit, so while the sender is active only the limit can end the run in time.
        QSNClient client(LOOPBACK, peer.port(), 2, &record);
        client.set_run_limit(0.5);
        QSNTransaction t(client, 1, findall);
        t.send(QUERY);
        // Checked before the thread starts, because a failed ASSERT leaves the test at once and a
        // running thread would then be destroyed without a join.
        ASSERT_TRUE(peer.receive().has_value());

        // The sender stops when the run has ended, or after a minute without an end.
        std::atomic<bool> run_ended{false};
        // Needed to tell two endings apart. Once the sender stops, silence ends the run with the
        // same TimeoutError as the limit would, so the error name alone could not show that the
        // limit had failed.
        std::atomic<bool> gave_up{false};
        std::thread sender([&] {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            const QList<QByteArray> reply = datagrams_of({SAT_K7});
            while (!run_ended) {
                if (std::chrono::steady_clock::now() > give_up) {
                    gave_up = true;
                    return;
                }
                peer.reply(reply);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        std::string error;
        try {
            t.recv();
        } catch (...) {
            error = error_name(std::current_exception());
        }
        // Must be set before the join, or the join would wait until the sender's minute is over.
        run_ended = true;
        sender.join();
        EXPECT_EQ(error, "TimeoutError");
        EXPECT_FALSE(gave_up) << "the run ended only when the sender gave up";
        if (findall != 0) {
            // The same reply arrived many times during the run but is stored once.
            EXPECT_EQ(record.scan_result_arr, QList<QByteArray>{SAT_K7});
        }
    }
}

// ---------------------------------------------------------------- the client's entry points

TEST(QsnClientRequests, FindMasterIntoTheWizardState) {
    wizard::GlobalVars state;
    QsnPeer peer;
    QSNClient client(LOOPBACK, peer.port(), QUIET, &state);
    // One datagram first, so that the peer knows where to answer before request() receives.
    client.send(QSNPacket());
    ASSERT_TRUE(peer.receive());
    peer.reply(datagrams_of({MAIN_K5, SAT_K7, MAIN_K7_20}));
    // request() sends the query and receives in one call, so the answers have to be queued
    // beforehand. The K5 is kept as a fallback and the satellite skipped on the way to the K7.
    EXPECT_EQ(client.request(1, QUERY), MAIN_K7_20);
    EXPECT_EQ(state.owner(), QStringLiteral("owner-k7"));
    EXPECT_EQ(state.fap_info(), unit_of(MAIN_K5));
    // The port is shown as a single number, 10022, though the reply gave it as the list [10022].
    EXPECT_EQ(state.fap_info_console_form(), QStringLiteral("['127.0.0.2', 'K5', '1.0', 10022]"));
}

TEST(QsnClientRequests, SendRequestThenReceiveReply) {
    MemoryDiscoveryRecord record;
    QsnPeer peer;
    QSNClient client(LOOPBACK, peer.port(), QUIET, &record);
    EXPECT_EQ(client.send_request(1, QUERY), QUERY);
    ASSERT_TRUE(peer.receive());
    peer.reply(datagrams_of({SAT_K7, MAIN_K7_10, MAIN_K7_20}));
    // Each call gives back one supported main unit and leaves later datagrams in the socket for
    // the next call. This one passes over the satellite; the next returns MAIN_K7_20, and the
    // third finds nothing and times out.
    EXPECT_EQ(client.receive_reply(), MAIN_K7_10);
    EXPECT_EQ(client.receive_reply(), MAIN_K7_20);
    EXPECT_THROW(client.receive_reply(), compat::TimeoutError);
    // A unit already taken is the same unit when it answers again.
    peer.reply(datagrams_of({MAIN_K7_10}));
    EXPECT_THROW(client.receive_reply(), compat::TimeoutError);
}

TEST(QsnClientRequests, BroadcastRequestListsSupportedMainUnitsUntilTheTimeOut) {
    MemoryDiscoveryRecord record;
    QsnPeer peer;
    QSNClient client(LOOPBACK, peer.port(), QUIET, &record);
    // This call also lets the peer learn the client's address for the replies below. Silence gives
    // an empty list here, where receive_reply() throws TimeoutError.
    EXPECT_TRUE(client.broadcast_request(1, QUERY).isEmpty());  // nobody answers
    ASSERT_TRUE(peer.receive());
    peer.reply(datagrams_of({SAT_K7, MAIN_K7_10, MAIN_K5, MAIN_K7_20}));
    // Unlike request(), this does not stop at the first supported unit: it lists both K7 units in
    // arrival order. The K5 between them is not listed but recorded as the fallback.
    EXPECT_EQ(client.broadcast_request(1, QUERY), (QList<QByteArray>{MAIN_K7_10, MAIN_K7_20}));
    EXPECT_EQ(record.fap_info, unit_of(MAIN_K5));

    // A malformed datagram is skipped: the list ends at the time-out as ever.
    peer.reply({QsnPeer::datagram(MAIN_K7_10).left(3)});
    // The datagram is cut to 3 bytes, so no unit can be read from it. It is counted in the report,
    // and the call still returns a list instead of throwing.
    EXPECT_TRUE(client.broadcast_request(1, QUERY).isEmpty());
    EXPECT_EQ(client.report().skipped_datagrams, 1);
}

}  // namespace
