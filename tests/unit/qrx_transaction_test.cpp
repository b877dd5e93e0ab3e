// The management transaction over a scripted transport answered by the unit model: the push
// phase with its chunks and acknowledgements, the pull phase, and every failure row.
#include "qrx_tools/qrxv2/proto/common/crc32.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/error/errors.h"
#include "qrx_tools/qrxv2/proto/qrx/client.h"
#include "qrx_tools/qrxv2/proto/qrx/transaction.h"
#include "support/error_capture.h"
#include "support/qrx_scripted_transport.h"
#include "support/qrx_wire.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <QFile>

#include <functional>
#include <memory>
#include <optional>
#include <string>

using namespace qrxv2;
using test::error_of;
using test::QrxUnitBehaviour;
using test::ScriptedTransport;
namespace wire = test::wire;

namespace {

// With this opcode a packet carries at most 988 bytes of data, against 8156 for 0xC407 and 0x400F,
// so an input of 1000 bytes is already enough for two chunks.
constexpr uint32_t SMALL_OPCODE = 0x0020;  // any opcode but the two large ones

// Repeatable test data in which a chunk taken from the wrong offset shows up. The term i >> 8
// keeps the bytes from repeating every 256: with seed 1, byte 0 is 17 and byte 256 is 18. Another
// seed shifts every value, so a request and its reply can be told apart. A length of 0 gives an
// empty array.
QByteArray pattern(qint64 n, int seed = 1) {
    QByteArray b(int(n), '\0');
    for (qint64 i = 0; i < n; ++i) b[int(i)] = char((i * 131 + seed * 17 + (i >> 8)) & 0xFF);
    return b;
}

QByteArray fixed_reply(const QByteArray& reply) {
    return reply;
}

// A session whose unit is the model with the given behaviour; receives come in uneven pieces.
struct Unit {
    explicit Unit(QrxUnitBehaviour behaviour = {}) {
        auto t =
            std::make_unique<ScriptedTransport>(QByteArray(), std::vector<qint64>{700, 3, 9000});
        t->answer_with(std::move(behaviour));
        // The raw pointer is taken before the move leaves t empty. The client holds the transport
        // from then on, so this pointer is good only as long as the client keeps that transport.
        transport = t.get();
        client.use_transport(std::move(t));
    }
    // Cuts the sent byte stream back into packets, in the order they went out, so that tests can
    // count requests and index them.
    QList<QByteArray> sent() const { return wire::split(transport->sent()); }
    const test::QrxUnitRecord& record() const { return transport->model()->record(); }

    QRXClient client{"10.0.0.2"};
    ScriptedTransport* transport;
};

// Behaviour that gives the same reply whatever the opcode or the data. The bytes are captured by
// value because the callback runs long after a temporary argument, as in replying("pulled"), is
// gone.
QrxUnitBehaviour replying(const QByteArray& reply) {
    QrxUnitBehaviour b;
    b.reply = [reply](uint32_t, const test::QrxRequestSeen&) { return fixed_reply(reply); };
    return b;
}

}  // namespace

// A request without data still needs one push, since that is what carries the opcode and the zero
// totals to the unit. The reply is then fetched by a separate pull from cursor 0.
TEST(QrxTransaction, EmptyInputIsOnePushThenAPull) {
    Unit unit;
    unit.client.request_token();
    EXPECT_EQ(unit.client.token(), QByteArray("tok-7f3a"));
    const auto sent = unit.sent();
    ASSERT_EQ(sent.size(), 2);
    const QByteArray& push = sent[0];
    // 36 bytes is a packet with no data in it. The chunk limits fit the same figure: 988 + 36 =
    // 1024 and 8156 + 36 = 8192.
    EXPECT_EQ(push.size(), 36);
    EXPECT_EQ(wire::u8(push, wire::FLAGS), 2u);
    EXPECT_EQ(wire::u32(push, wire::TOTAL_SIZE), 0u);
    EXPECT_EQ(wire::u32(push, wire::TOTAL_CHECKSUM), 0u);
    EXPECT_EQ(wire::u32(push, wire::CURSOR), 0u);
    const QByteArray& pull = sent[1];
    EXPECT_EQ(pull.size(), 36);
    EXPECT_EQ(wire::u8(pull, wire::FLAGS), 4u);
    EXPECT_EQ(wire::u32(pull, wire::CURSOR), 0u);
    EXPECT_EQ(wire::u32(pull, wire::TOTAL_SIZE), 0u);
    // Every request carries its own correct checksum.
    for (const QByteArray& p : sent) {
        // The checksum covers the whole packet, its own field included, with that field set to
        // 55AA55AA during the calculation. The test puts the constant back into a copy before it
        // computes the CRC; running it over the packet as sent would give another value.
        QByteArray with_magic = p;
        with_magic.replace(wire::CHECKSUM, 4, QByteArray::fromHex("55AA55AA"));
        EXPECT_EQ(wire::u32(p, wire::CHECKSUM), crc32(with_magic));
    }
}

// The unit may answer the last push with reply data in place of a plain acknowledgement. The
// client must keep that data as the start of the reply; a short reply is then complete and no pull
// goes out.
TEST(QrxTransaction, EarlyReplyToTheLastChunkIsTheFirstPacketOfTheReply) {
    struct Row {
        const char* name;
        qint64 input;
        uint32_t opcode;
        int requests;  // pushes only: no pull request follows
    };
    // 1000 bytes go out as 988 + 12, hence two pushes. The first is acknowledged as usual and only
    // the second brings the reply.
    const Row rows[] = {{"empty input", 0, SMALL_OPCODE, 1}, {"two chunks", 1000, SMALL_OPCODE, 2}};
    for (const auto& r : rows) {
        QrxUnitBehaviour b = replying("early answer");
        b.early_reply = true;
        Unit unit(b);
        EXPECT_EQ(unit.client.request(r.opcode, pattern(r.input)), QByteArray("early answer"))
            << r.name;
        EXPECT_EQ(unit.sent().size(), r.requests) << r.name;
    }
}

// The opcode decides how much data a packet holds. Each push repeats the total size and the
// checksum of the whole input, and its cursor is the number of bytes sent before it.
TEST(QrxTransaction, ChunksFollowThePacketClassOfTheOpcode) {
    struct Row {
        uint32_t opcode;
        qint64 input;
        std::vector<qint64> chunks;
    };
    // The rows sit on both sides of each limit: 988 bytes fill one small packet and 989 need a
    // second for the last byte, and likewise 8156 and 8157 for the large class. 20000 splits into
    // 8156 + 8156 + 3688.
    const Row rows[] = {
        {SMALL_OPCODE, 988, {988}}, {SMALL_OPCODE, 989, {988, 1}},
        {0xC407, 8156, {8156}},     {0xC407, 8157, {8156, 1}},
        {0x400F, 8157, {8156, 1}},  {0xC407, 20000, {8156, 8156, 3688}},
        {SMALL_OPCODE, 1, {1}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.opcode << std::dec << " " << r.input);
        Unit unit;
        const QByteArray input = pattern(r.input);
        unit.client.request(r.opcode, input);
        const auto sent = unit.sent();
        ASSERT_EQ(sent.size(), qsizetype(r.chunks.size()) + 1);  // the pushes and one pull
        qint64 cursor = 0;
        for (size_t i = 0; i < r.chunks.size(); ++i) {
            const QByteArray& p = sent[int(i)];
            EXPECT_EQ(wire::u8(p, wire::FLAGS), 2u);
            EXPECT_EQ(wire::u16(p, wire::OPCODE), r.opcode);
            EXPECT_EQ(wire::u32(p, wire::CURSOR), uint32_t(cursor));
            EXPECT_EQ(wire::u32(p, wire::TOTAL_SIZE), uint32_t(r.input));
            EXPECT_EQ(wire::u32(p, wire::TOTAL_CHECKSUM), crc32(input));
            EXPECT_EQ(wire::payload(p), input.mid(int(cursor), int(r.chunks[i])));
            cursor += r.chunks[i];
        }
        // The chunks as the model put them together must equal the input, which also shows that
        // none was lost, repeated or swapped.
        EXPECT_EQ(unit.record().requests.at(0).data, input);
    }
}

TEST(QrxTransaction, LongReplyIsPulledFromTheBytesReceivedSoFar) {
    // 3000 bytes take four reply packets of the small class: three of 988 make 2964, and the last
    // holds 36.
    const QByteArray reply = pattern(3000, 7);
    for (const bool early : {false, true}) {
        QrxUnitBehaviour b = replying(reply);
        b.early_reply = early;
        Unit unit(b);
        EXPECT_EQ(unit.client.request(SMALL_OPCODE, QByteArray("q")), reply);
        // Each pull names the count of reply bytes already held. An early reply delivers bytes 0
        // to 987 with the answer to the push, so the first pull asks from 988 instead of 0. Pushes
        // are filtered out by their flags.
        QList<uint32_t> pull_cursors;
        for (const QByteArray& p : unit.sent()) {
            if (wire::u8(p, wire::FLAGS) == 4)
                pull_cursors.append(wire::u32(p, wire::CURSOR));
        }
        const QList<uint32_t> expected =
            early ? QList<uint32_t>{988, 1976, 2964} : QList<uint32_t>{0, 988, 1976, 2964};
        EXPECT_EQ(pull_cursors, expected) << (early ? "early" : "pulled");
    }
}

TEST(QrxTransaction, LastPacketBeyondTheAnnouncedLengthEndsThePullPhase) {
    const QByteArray reply = pattern(900, 3);
    QrxUnitBehaviour b = replying(reply);
    // Answers are counted from 0. The one-byte request takes a single push, so answer 0
    // acknowledges it and answer 1 is the first packet of the reply.
    b.edit = [](QRXPacketBase& answer, int n) {
        if (n == 1)
            answer.business_hdr().setfield("total_size", 500);  // the CRC still covers 900
    };
    Unit unit(b);
    // The packet brings 900 bytes where 500 were announced. The pull phase ends because at least
    // the announced length is there, and the reply keeps all 900 bytes, which is what its checksum
    // covers.
    EXPECT_EQ(unit.client.request(SMALL_OPCODE, QByteArray("q")), reply);
    EXPECT_EQ(unit.sent().size(), 2);
}

// Each row spoils one answer of an otherwise good exchange and expects a certain exception type,
// its exact text and no further request. Inputs of 10 bytes take one push, so answer 0 is its
// acknowledgement and answer 1 the first reply packet. Inputs of 1000 bytes take two pushes, and a
// failure at answer 0 must leave the second unsent.
TEST(QrxTransaction, FailureRows) {
    const QByteArray reply = pattern(100, 5);
    struct Row {
        const char* name;
        qint64 input;
        std::function<void(QRXPacketBase&, int)> edit;
        // The error_of instance for the exception type the row expects, so a right message on a
        // wrong type does not pass.
        test::ErrorCapture capture;
        std::string message;
        int requests;  // requests sent before the failure: none after it
    };
    // Builds an edit that changes the business header of one answer and leaves the others alone.
    // Both arguments are captured by value, since the returned function is called after this one
    // has ended.
    auto at = [](int which, std::function<void(Header&)> change) {
        return [which, change](QRXPacketBase& a, int n) {
            if (n == which)
                change(a.business_hdr());
        };
    };
    const Row rows[] = {
        {"not a data packet", 10,
         [](QRXPacketBase& a, int n) {
             // Turns the acknowledgement into a control packet of another kind. The client has to
             // refuse it by its control code before it looks at any business field.
             if (n == 0)
                 a.prepare_ctrl_request(qrx::CTRL_CODE::HELLO);
         },
         &error_of<CtrlCodeMismatchError>,
         "Control code mismatched. Expected 05, but received 04, with reason 0", 1},
        {"another transaction", 10, at(0, [](Header& h) { h.setfield("tid", 2); }),
         &error_of<CorruptedPacketError>,
         "Received corrupted packet. Transaction ID mismatched. 1 != 2", 1},
        {"ACK alone", 10, at(0, [](Header& h) { h.setfield("flags", 1); }),
         &error_of<CorruptedPacketError>,
         "Received corrupted packet. Business flags 01 unrecognized", 1},
        {"unknown flags", 10, at(1, [](Header& h) { h.setfield("flags", 0xC5); }),
         &error_of<CorruptedPacketError>,
         "Received corrupted packet. Business flags C5 unrecognized", 2},
        {"wrong cursor in an acknowledgement", 1000,
         at(0, [](Header& h) { h.setfield("cursor", 900); }), &error_of<CorruptedPacketError>,
         "Received corrupted packet. Sent 988 but server received 900", 1},
        {"empty input acknowledged at 5", 0, at(0, [](Header& h) { h.setfield("cursor", 5); }),
         &error_of<CorruptedPacketError>, "Received corrupted packet. Sent 0 but server received 5",
         1},
        {"reply before the last chunk", 1000,
         at(0,
            [](Header& h) {
                // An answer's flags are 1 added to the kind of request it belongs to: 3
                // acknowledges a push (2), and 5 carries reply data as for a pull (4). Here 5
                // arrives after 988 of 1000 bytes, too early for a reply.
                h.setfield("flags", 5);
                h.setfield("total_size", 3);
            }),
         &error_of<CorruptedPacketError>,
         "Received corrupted packet. Server replied before receiving all data", 1},
        {"acknowledgement to a pull", 10, at(1, [](Header& h) { h.setfield("flags", 3); }),
         &error_of<CorruptedPacketError>,
         "Received corrupted packet. Business flags should be PULL", 2},
        {"reply of length 0", 10, at(1, [](Header& h) { h.setfield("total_size", 0); }),
         &error_of<TransactionError>, "Transaction 1 size is 0", 2},
        // A reply collected into bytes is held in memory: what a unit announces beyond 64 MiB
        // is refused before anything of it is kept.
        {"reply beyond what memory holds", 10,
         at(1, [](Header& h) { h.setfield("total_size", 64 * 1024 * 1024 + 1); }),
         &error_of<TransactionError>,
         "Transaction 1 reply of 67108865 bytes exceeds the 67108864 held in memory", 2},
        {"reply of the largest announced length", 10,
         at(1, [](Header& h) { h.setfield("total_size", 0xFFFFFFFFu); }),
         &error_of<TransactionError>,
         "Transaction 1 reply of 4294967295 bytes exceeds the 67108864 held in memory", 2},
        {"reply packet without payload", 10,
         [](QRXPacketBase& a, int n) {
             // This field counts 20 bytes that come before the data, so a value of 20 leaves a
             // data length of 0. Without the check a pull loop could go round without ever moving
             // forward.
             if (n == 1)
                 a.mgmt_hdr().setfield("payload_size", 20);
         },
         &error_of<CorruptedPacketError>, "Received corrupted packet. Payload size is 0", 2},
        {"reply out of order", 10, at(1, [](Header& h) { h.setfield("cursor", 5); }),
         &error_of<CorruptedPacketError>,
         "Received corrupted packet. Transaction cursor mismatched. 0 != 5", 2},
        {"reply CRC", 10, at(1, [](Header& h) { h.setfield("total_checksum", 0x1234); }),
         &error_of<ChecksumError>,
         "Checksum mismatched for transaction payload, 00001234 != " +
             QByteArray::number(crc32(reply), 16).toUpper().rightJustified(8, '0').toStdString(),
         2},
    };
    for (const auto& r : rows) {
        QrxUnitBehaviour b = replying(reply);
        b.edit = r.edit;
        Unit unit(b);
        // The expected texts quote the transaction number, and the row that answers with tid 2
        // needs the request to run under a different one.
        unit.client.new_tid();  // the request runs as transaction 1
        EXPECT_EQ(r.capture([&] { unit.client.request(SMALL_OPCODE, pattern(r.input)); }),
                  r.message)
            << r.name;
        EXPECT_EQ(unit.sent().size(), r.requests) << r.name;
    }
}

// The same reply is collected once in memory and once in a file, by two requests in a row on one
// session. 2500 bytes need three packets (988 + 988 + 524), so the file is put together from
// several pieces.
TEST(QrxTransaction, ReplyGoesToBytesOrToAFile) {
    test::TempDir dir;
    const QByteArray reply = pattern(2500, 9);
    Unit unit(replying(reply));
    EXPECT_EQ(unit.client.request(SMALL_OPCODE, QByteArray("a")), reply);
    const QString out = dir.file("reply.bin");
    // With an output path the reply goes to the file and the call returns no bytes. The file is
    // opened right afterwards, so its content must be fully written out by the time the request
    // returns.
    EXPECT_EQ(unit.client.request(SMALL_OPCODE, QByteArray("b"), std::nullopt, out), std::nullopt);
    QFile f(out);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), reply);
}

TEST(QrxTransaction, FileInputIsReadAtEachChunksOffset) {
    test::TempDir dir;
    const QString path = dir.file("image.bin");
    const QByteArray content = pattern(20000, 4);
    {
        // The inner scope closes the file, which writes out its buffered bytes before the request
        // reads it.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    Unit unit;
    const auto reply = unit.client.request(0xC407, std::nullopt, path);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(unit.record().requests.at(0).data, content);

    // The file shrinks once the first chunk is out: a later chunk reads past its new end.
    QrxUnitBehaviour b;
    // Runs while the answer to the first chunk is being made, so before the client reads the
    // second. The new end at 10000 lies inside the second chunk (8156 to 16311), and the third,
    // from 16312, is wholly beyond it.
    b.edit = [&](QRXPacketBase&, int n) {
        if (n == 0)
            QFile::resize(path, 10000);
    };
    Unit shrinking(b);
    EXPECT_EQ(error_of<TransactionFileError>(
                  [&] { shrinking.client.request(0xC407, std::nullopt, path); }),
              "File " + path.toStdString() + " may be corrupted");
    // (The file's read-ahead may still serve the second chunk; the third cannot go out.)
    EXPECT_LT(shrinking.sent().size(), 3);
}

// Giving neither input or both is a caller's error, while a file that cannot be opened is a file
// error. All of them must surface before the first packet, so that the unit never sees half a
// request.
TEST(QrxTransaction, ExactlyOneInput) {
    test::TempDir dir;
    Unit unit;
    EXPECT_THROW(unit.client.request(SMALL_OPCODE), compat::PreconditionError);
    // Nothing here creates the file x, so this call must be refused for having two inputs and not
    // for the file.
    EXPECT_THROW(unit.client.request(SMALL_OPCODE, QByteArray("x"), dir.file("x")),
                 compat::PreconditionError);
    EXPECT_THROW(unit.client.request(SMALL_OPCODE, std::nullopt, dir.file("missing")),
                 compat::FileError);
    EXPECT_TRUE(unit.transport->sent().isEmpty());
}

TEST(QrxTransaction, WithoutPushTheExchangeStartsWithAPull) {
    Unit unit(replying("pulled"));
    // The transaction is driven directly, as its last argument false skips the push phase. The
    // input is not sent, yet its checksum is still computed and can be read afterwards.
    QRXTransaction t(unit.client, 0, SMALL_OPCODE);
    EXPECT_EQ(t.sendrecv(QByteArray("ignored"), std::nullopt, std::nullopt, false),
              QByteArray("pulled"));
    const auto sent = unit.sent();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(wire::u8(sent[0], wire::FLAGS), 4u);
    EXPECT_EQ(t.inchecksum(), crc32(QByteArray("ignored")));
}

// Progress is the running total of acknowledged bytes, not the size of each chunk: 8156, 16312,
// 20000. A reply that comes in place of the last acknowledgement counts as one, and an empty
// request reports once, 0 of 0.
TEST(QrxTransaction, ProgressFollowsEveryAcknowledgedChunk) {
    struct Row {
        const char* name;
        qint64 input;
        bool early_reply;
        std::vector<qint64> reported;
    };
    const Row rows[] = {
        {"three chunks", 20000, false, {8156, 16312, 20000}},
        {"reply to the last chunk", 8157, true, {8156, 8157}},
        {"empty request", 0, false, {0}},
    };
    for (const Row& r : rows) {
        QrxUnitBehaviour b = replying("{}");
        b.early_reply = r.early_reply;
        Unit unit(b);
        std::vector<qint64> reported;
        // The callback holds references to this row and its list, so both have to outlive the
        // request.
        unit.client.set_progress([&](qint64 sent, qint64 total) {
            EXPECT_EQ(total, r.input) << r.name;
            reported.push_back(sent);
        });
        unit.client.request(0xC407, pattern(r.input));
        EXPECT_EQ(reported, r.reported) << r.name;
    }
}

// The answer to an upload (0xC407) is bounded: at most 64 KiB, however it arrives or whatever it
// announces, and complete by its deadline. Other requests keep their own rules.
TEST(QrxTransaction, UploadAnswerIsBounded) {
    constexpr qint64 LIMIT = QRXTransaction::MAX_UPLOAD_ANSWER;
    const QString too_long = QStringLiteral(
        "Received corrupted packet. The answer of the unit at 10.0.0.2 to the upload is %1 "
        "bytes, more than the 65536 bytes allowed");
    struct Row {
        const char* name;
        uint32_t opcode;
        qint64 reply;
        bool early;
        std::optional<qint64> announced;  // what the first packet says, when not the truth
        double deadline;
        std::string error;  // empty: the reply arrives whole
    };
    // "More than announced" states exactly 65536, which the bound allows, but 65636 bytes arrive;
    // a check of the first announcement alone would let it through. The 0x400F row gets 65537
    // bytes whole although the bounds are set, so they go by the opcode and not by the packet
    // class it shares with 0xC407. A deadline of 0 s has run out at once, which spares the test a
    // wait.
    const Row rows[] = {
        {"64 KiB exactly", 0xC407, LIMIT, false, {}, 200, ""},
        {"one byte more", 0xC407, LIMIT + 1, false, {}, 200, too_long.arg(LIMIT + 1).toStdString()},
        {"one byte more, early",
         0xC407,
         LIMIT + 1,
         true,
         {},
         200,
         too_long.arg(LIMIT + 1).toStdString()},
        {"more than announced", 0xC407, LIMIT + 100, false, LIMIT, 200,
         too_long.arg(LIMIT + 100).toStdString()},
        {"another opcode is not bounded", 0x400F, LIMIT + 1, false, {}, 200, ""},
        {"deadline passed",
         0xC407,
         10,
         false,
         {},
         0,
         "the unit at 10.0.0.2 did not complete its answer to the upload within 0 s of the "
         "image's last chunk"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const QByteArray reply = pattern(r.reply, 9);
        QrxUnitBehaviour b = replying(reply);
        b.early_reply = r.early;
        if (r.announced) {
            // The data "image" fits in one push, so answer 1 is the first packet of the reply and
            // the only one with a false length.
            b.edit = [n = *r.announced](QRXPacketBase& answer, int i) {
                if (i == 1)
                    answer.business_hdr().setfield("total_size", n);
            };
        }
        Unit unit(b);
        unit.client.set_upload_answer_bounds({LIMIT, r.deadline});
        std::optional<QByteArray> got;
        // Catching by the common base lets one call serve rows that fail in different ways; the
        // text tells them apart. When nothing is thrown, the result is the marker "<no error>".
        const std::string error = test::error_of<std::runtime_error>(
            [&] { got = unit.client.request(r.opcode, QByteArray("image")); });
        if (r.error.empty()) {
            EXPECT_EQ(error, "<no error>");
            EXPECT_EQ(got, reply);
        } else {
            EXPECT_EQ(error, r.error);
        }
    }
}

namespace {

// Request data shared by uploads, here in memory so that a test can change it under them.
class MemorySource : public InputSource {
public:
    // The parameter hides the member of the same name and is empty after the move, so the checksum
    // must be taken from this->bytes. That also needs bytes to be declared before crc, because
    // members are initialised in the order of their declaration.
    explicit MemorySource(QByteArray bytes)
        : bytes(std::move(bytes)), crc(qrxv2::crc32(this->bytes)) {}
    QString name() const override { return QStringLiteral("fw.bin"); }
    qint64 size() const override { return size_; }
    uint32_t crc32() const override { return crc; }
    // Returns how many bytes it could give: fewer than asked when the data ends inside the range,
    // and 0 from an offset at or past the end. The short count is how an upload notices that its
    // source was cut.
    qint64 read_at(qint64 offset, char* into, qint64 count) const override {
        const QByteArray part = bytes.mid(int(offset), int(count));
        std::copy(part.begin(), part.end(), into);
        read += part.size();
        return part.size();
    }
    QByteArray bytes;
    uint32_t crc;
    // Taken once at construction. It stays as it was when a test truncates bytes, so the source
    // goes on announcing its first length, as a file would that shrank after it was measured.
    qint64 size_ = bytes.size();
    // Total of bytes handed out, mutable because read_at is const. It shows whether the data was
    // read a second time just for a checksum.
    mutable qint64 read = 0;
};

}  // namespace

// The data of a shared source goes out with the CRC-32 the source was taken with (not read
// again); when its bytes change or end early under the upload, the upload stops before its
// last chunk goes out, so the unit never holds whole data unlike what was announced.
TEST(QrxTransaction, SharedSourceIsCheckedBeforeItsLastChunk) {
    // 24368 bytes make three chunks: 8156, 8156 and 8056.
    const QByteArray content = pattern(3 * 8156 - 100, 6);
    struct Row {
        const char* name;
        std::function<void(MemorySource&)> change;  // after the first chunk is acknowledged
        const char* error;                          // nullptr: the upload goes through
    };
    // Byte 9000 lies in the second chunk (8156 to 16311), still unread when it changes, so the
    // bytes sent no longer match the source's CRC-32. Byte 10 was read with the first chunk, so
    // the unit still receives the original data and the upload succeeds. Cut at 20000, the source
    // has only 3688 of the 8056 bytes of the last chunk, which starts at 16312.
    const Row rows[] = {
        {"unchanged", [](MemorySource&) {}, nullptr},
        {"a byte rewritten after the first chunk",
         [](MemorySource& s) { s.bytes[9000] = char(~s.bytes[9000]); },
         "The image fw.bin changed while it was being sent: its bytes have the CRC-32"},
        {"a byte rewritten in the first chunk, already sent",
         [](MemorySource& s) { s.bytes[10] = 0; }, nullptr},
        {"truncated", [](MemorySource& s) { s.bytes.truncate(20000); },
         "The image fw.bin changed while it was being sent: it ends after 20000 of its 24368 "
         "bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The test keeps its own share of the source, so the edit below can alter it while the
        // upload is reading from it.
        auto source = std::make_shared<MemorySource>(content);
        QrxUnitBehaviour b;
        b.edit = [&](QRXPacketBase&, int n) {
            if (n == 0)
                row.change(*source);
        };
        Unit unit(b);
        if (!row.error) {
            ASSERT_TRUE(unit.client.request_from(0xC407, source).has_value());
            EXPECT_EQ(unit.record().requests.at(0).data, content);
            EXPECT_EQ(source->read, content.size());  // each byte read once, by the upload
        } else {
            // Callers sort failures by kind, so a changed source needs a kind of its own and not
            // that of a general transfer error.
            EXPECT_EQ(error_kind_of(std::make_exception_ptr(InputChangedError("", ""))),
                      ErrorKind::image_changed);
            const std::string what =
                error_of<InputChangedError>([&] { unit.client.request_from(0xC407, source); });
            // Searching backwards from position 0 can match only at the start, so this tests a
            // prefix. The rest of the message, such as the checksum values, is left open.
            EXPECT_EQ(what.rfind(row.error, 0), 0u) << what;
            // Two of the three chunks went out; the last never did, and nothing was pulled.
            const auto sent = unit.sent();
            ASSERT_EQ(sent.size(), 2);
            for (const QByteArray& push : sent) {
                EXPECT_EQ(wire::u8(push, wire::FLAGS), 2u);
                // Both pushes announce the checksum of the original content, even the one sent
                // after the change: it is fixed when the upload starts.
                EXPECT_EQ(wire::u32(push, wire::TOTAL_CHECKSUM), qrxv2::crc32(content));
            }
        }
    }
}

// Every other request (the session's token first of all) is bounded as a whole: a reply of at
// most 4 KiB, and the exchange complete within its deadline from the request's first byte, so
// that a unit dripping its answer cannot hold a session however often it sends.
TEST(QrxTransaction, ShortRequestsAreBounded) {
    constexpr qint64 LIMIT = QRXTransaction::MAX_REQUEST_ANSWER;
    const QString too_long = QStringLiteral(
        "Received corrupted packet. The answer of the unit at 10.0.0.2 to request 0x0001 is %1 "
        "bytes, more than the 4096 bytes allowed");
    const std::string late =
        "the unit at 10.0.0.2 did not complete its answer to request 0x0001 within 0 s";
    struct Row {
        const char* name;
        qint64 reply;
        bool early;
        double deadline;
        std::string error;  // empty: the reply arrives whole
    };
    // 4096 bytes are still accepted and 4097 refused, whether the reply is pulled or starts with
    // the answer to the push. In the last row 10 bytes would fit in one packet, so only the
    // deadline can stop that request.
    const Row rows[] = {
        {"4 KiB exactly", LIMIT, false, 10, ""},
        {"one byte more", LIMIT + 1, false, 10, too_long.arg(LIMIT + 1).toStdString()},
        {"one byte more, early", LIMIT + 1, true, 10, too_long.arg(LIMIT + 1).toStdString()},
        {"deadline passed before the request", 10, false, 0, late},
    };
    // The rows set their own bounds, so the built-in deadline is checked here by itself.
    EXPECT_EQ(QRXTransaction::REQUEST_DEADLINE, 10);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const QByteArray reply = pattern(r.reply, 5);
        QrxUnitBehaviour b = replying(reply);
        b.early_reply = r.early;
        Unit unit(b);
        unit.client.set_request_bounds({LIMIT, r.deadline});
        std::optional<QByteArray> got;
        // Opcode 1 appears in the expected messages as 0x0001. The empty input keeps the request
        // to a single push, so what a row meets depends on the reply and the deadline alone.
        const std::string error =
            test::error_of<std::runtime_error>([&] { got = unit.client.request(1, QByteArray()); });
        if (r.error.empty()) {
            EXPECT_EQ(error, "<no error>");
            EXPECT_EQ(got, reply);
        } else {
            EXPECT_EQ(error, r.error);
        }
    }
}
