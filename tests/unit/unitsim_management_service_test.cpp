// The simulated unit's management service, driven in-process as a byte-stream state machine:
// the handshake, transactions of every shape, the stored image and status file, the faults.
#include "management_service.h"
#include "simulated_unit.h"
#include "unit_codes.h"

#include "qrx_tools/qrxv2/proto/common/crc32.h"
#include "qrx_tools/qrxv2/proto/qrx/constants.h"
#include "qrx_tools/qrxv2/proto/qrx/packet.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>
#include <vector>

using namespace unitsim;
using qrxv2::QRXPacket_C407;
using qrxv2::qrx::BUSINESS_FLAGS;
using qrxv2::qrx::CTRL_CODE;
namespace qrx = qrxv2::qrx;

namespace {

// Drives the unit's management service with raw packet bytes and no network. Helpers build
// requests as wire bytes, send() feeds them in and takes the answers out, and parse() turns an
// answer into a plain Reply. A transaction is one or more pushes, each acknowledged, then a pull
// that fetches the reply; it needs an association first. What an upload leaves behind is checked
// on disk, through the stored image and the status file. Calling make_unit() again starts over
// with a new unit and service, often with faults.
constexpr uint16_t UPGRADE = qrx::OPCODE_FORCE_UPGRADE;
constexpr uint16_t TOKEN_NEW = uint16_t(qrx::PROTO_OPCODE::TOKEN_NEW);
constexpr uint16_t TOKEN_VER = uint16_t(qrx::PROTO_OPCODE::TOKEN_VER);
constexpr int PUSH = int(BUSINESS_FLAGS::PUSH);
constexpr int PULL = int(BUSINESS_FLAGS::PULL);
// An answer carries the flag of its request with the ACK bit added.
constexpr int PUSH_ACK = BUSINESS_FLAGS::PUSH | BUSINESS_FLAGS::ACK;
constexpr int PULL_ACK = BUSINESS_FLAGS::PULL | BUSINESS_FLAGS::ACK;
constexpr int CHUNK = 8156;  // payload capacity of the upgrade's packets

QByteArray pattern(qint64 n) {
    QByteArray b(int(n), '\0');
    // The i / 251 term breaks the 256-byte period: byte 0 is 0 and byte 256 is 1. Chunks that are
    // swapped, repeated or shifted therefore change the image.
    for (qint64 i = 0; i < n; ++i) b[int(i)] = char((i * 131 + i / 251) & 0xFF);
    return b;
}

QByteArray control(CTRL_CODE code) {
    qrxv2::QRXPacket p;
    p.prepare_ctrl_request(code);
    return p.wire_bytes();
}

// One data request as the client sends it.
QByteArray data(uint16_t opcode, int tid, int flags, uint32_t cursor = 0, qint64 total_size = 0,
                uint32_t total_checksum = 0, const QByteArray& payload = {}) {
    // The same packet type is used for every opcode, the token ones included; the opcode is just a
    // field set below.
    QRXPacket_C407 p;
    p.prepare_ctrl_request(CTRL_CODE::DATA);
    // This size counts the business header as well as the payload, so a request without payload
    // still announces the header's 20 bytes.
    p.mgmt_hdr().setfield("payload_size", qrx::BUSINESS_HDR_SIZE + payload.size());
    auto& b = p.business_hdr();
    b.setfield("type", qrx::BUSINESS_TYPE);
    b.setfield("ver", qrx::BUSINESS_VERSION);
    b.setfield("opcode", opcode);
    b.setfield("flags", flags);
    b.setfield("tid", tid);
    b.setfield("total_checksum", total_checksum);
    b.setfield("total_size", total_size);
    b.setfield("cursor", cursor);
    p.payload().write(0, payload.size(), payload);
    // Comes last because the checksum covers the fields and payload set above; a later change
    // makes the unit refuse the packet.
    p.prepare_checksum();
    return p.wire_bytes();
}

// One answer as the client sees it.
struct Reply {
    int ctrl_code = 0;
    int reason = 0;
    int mgmt_errcode = 0;
    int biz_errcode = 0;
    int type = 0;
    int ver = 0;
    int flags = 0;
    int tid = 0;
    uint32_t cursor = 0;
    uint32_t total_size = 0;
    uint32_t total_checksum = 0;
    QByteArray payload;
    // Stays false for a control answer, which carries no checksum to compare.
    bool checksum_ok = false;
    qint64 wire_size = 0;
};

Reply parse(const QByteArray& wire) {
    QRXPacket_C407 p;
    p.mem().write(0, wire.size(), wire);
    Reply r;
    r.wire_size = wire.size();
    r.ctrl_code = p.ctrl_code();
    r.reason = int(p.ctrl_hdr().getfield("reason"));
    // A control answer ends after its short header, so the remaining fields keep their defaults.
    if (!p.is_data())
        return r;
    const auto& m = p.mgmt_hdr();
    const auto& b = p.business_hdr();
    r.mgmt_errcode = int(m.getfield("errcode"));
    r.biz_errcode = int(b.getfield("errcode"));
    r.type = int(b.getfield("type"));
    r.ver = int(b.getfield("ver"));
    r.flags = int(b.getfield("flags"));
    r.tid = int(b.getfield("tid"));
    r.cursor = b.getfield("cursor");
    r.total_size = b.getfield("total_size");
    r.total_checksum = b.getfield("total_checksum");
    r.payload = p.payload().sub(0, p.payload_size()).tobytes();
    // Also requires the announced size to equal the bytes received, so an answer with missing or
    // surplus bytes does not pass.
    r.checksum_ok = p.calc_checksum(p.size()) == m.getfield("checksum") && p.size() == wire.size();
    return r;
}

class ManagementServiceTest : public ::testing::Test {
protected:
    // Can be called in the middle of a test for a fresh connection with other faults. The state
    // directory is the same one each time.
    void make_unit(const QJsonObject& faults = {}) {
        UnitSettings s;
        s.name = QStringLiteral("unit");
        s.state_dir = dir_.file(QStringLiteral("unit"));
        s.faults = UnitFaults::from_json(faults);
        service_.reset();  // it refers to the unit
        unit_ = std::make_unique<SimulatedUnit>(s);
        service_ = std::make_unique<ManagementService>(*unit_, QStringLiteral("test-peer"));
    }
    void SetUp() override { make_unit(); }

    std::vector<Answer> send(const QByteArray& bytes) {
        // The service works synchronously: whatever this input causes is ready for take_answers()
        // at once, and an empty list means that the unit stayed silent.
        service_->feed(bytes);
        return service_->take_answers();
    }
    // Sends one request that must be answered by exactly one packet.
    Reply ask(const QByteArray& bytes) {
        const auto answers = send(bytes);
        EXPECT_EQ(answers.size(), 1u);
        // EXPECT does not stop the test, so the empty case is handled here. A default Reply is all
        // zeros, but the failure is already recorded.
        return answers.empty() ? Reply{} : parse(answers.front().bytes);
    }
    void associate() {
        // An ASSERT in a helper leaves only the helper, and the calling test goes on. at(0) throws
        // if there was no answer at all.
        ASSERT_EQ(parse(send(control(CTRL_CODE::ASSOC_REQ)).at(0).bytes).ctrl_code, 2);
    }

    // A whole upload as the client runs it; returns the reply and whether it asked for a reboot.
    std::pair<QByteArray, bool> upgrade(const QByteArray& image, int tid = 1,
                                        std::optional<uint32_t> announced_crc = std::nullopt) {
        // A test can announce a checksum that does not belong to the image, to provoke a refusal.
        const uint32_t crc = announced_crc.value_or(qrxv2::crc32(image));
        qint64 sent = 0;
        // The body runs at least once, so an empty image still sends one push that announces size
        // 0. An image of 8157 bytes takes two pushes, acknowledged with 8156 and 8157.
        do {
            const QByteArray chunk = image.mid(int(sent), CHUNK);
            const Reply ack =
                ask(data(UPGRADE, tid, PUSH, uint32_t(sent), image.size(), crc, chunk));
            EXPECT_EQ(ack.flags, PUSH_ACK);
            // The acknowledgement's cursor is the total held so far and not the size of this
            // chunk.
            EXPECT_EQ(ack.cursor, uint32_t(sent + chunk.size()));
            sent += chunk.size();
        } while (sent < image.size());
        // Uses send() and not ask(), because the wish to reboot travels beside the packet in
        // Answer and is not part of its bytes.
        const auto answers = send(data(UPGRADE, tid, PULL));
        EXPECT_EQ(answers.size(), 1u);
        if (answers.empty())
            return {};
        const Reply r = parse(answers.front().bytes);
        EXPECT_EQ(r.flags, PULL_ACK);
        EXPECT_TRUE(r.checksum_ok);
        // The whole reply must fit into this single pull; longer replies need a loop of pulls.
        EXPECT_EQ(r.total_size, uint32_t(r.payload.size()));
        EXPECT_EQ(r.total_checksum, qrxv2::crc32(r.payload));
        return {r.payload, answers.front().reboot_after};
    }

    QJsonObject status() const {
        // Read from disk on each call, so a test sees the state that has been written up to that
        // moment.
        QFile f(unit_->status().path());
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return QJsonDocument::fromJson(f.readAll()).object();
    }
    QStringList state_files() const {
        // Sorted by name, because the tests compare the list as a whole.
        return QDir(unit_->settings().state_dir).entryList(QDir::Files, QDir::Name);
    }

    // Members are destroyed in reverse order: first the service, then the unit it refers to, then
    // the directory with the unit's files.
    test::TempDir dir_;
    std::unique_ptr<SimulatedUnit> unit_;
    std::unique_ptr<ManagementService> service_;
};

int error_code_of(const QByteArray& reply) {
    // Yields -1 when the reply is not JSON or has no code, which keeps a missing code apart from 0
    // for success.
    return QJsonDocument::fromJson(reply).object().value("error_code").toInt(-1);
}

}  // namespace

TEST_F(ManagementServiceTest, HandshakeAnswersAssocAndHelloAndTakesConfirmAndByeSilently) {
    EXPECT_EQ(send(control(CTRL_CODE::ASSOC_REQ)).at(0).bytes, QByteArray::fromHex("01010200"));
    EXPECT_TRUE(send(control(CTRL_CODE::ASSOC_ACC)).empty());
    EXPECT_EQ(send(control(CTRL_CODE::HELLO)).at(0).bytes, QByteArray::fromHex("01010400"));
    EXPECT_TRUE(send(control(CTRL_CODE::BYE)).empty());
    EXPECT_FALSE(service_->wants_close());
}

TEST_F(ManagementServiceTest, TokenIsFreshNonEmptyAndVerifiable) {
    associate();
    // The push carries no payload and merely opens the transaction; the token comes with the pull.
    const Reply ack = ask(data(TOKEN_NEW, 0, PUSH));
    EXPECT_EQ(ack.ctrl_code, int(CTRL_CODE::DATA));
    EXPECT_EQ(ack.flags, PUSH_ACK);
    EXPECT_EQ(ack.cursor, 0u);
    EXPECT_EQ(ack.type, qrx::BUSINESS_TYPE);
    EXPECT_EQ(ack.ver, qrx::BUSINESS_VERSION);
    EXPECT_TRUE(ack.checksum_ok);
    const Reply token = ask(data(TOKEN_NEW, 0, PULL));
    EXPECT_EQ(token.flags, PULL_ACK);
    EXPECT_EQ(token.tid, 0);
    EXPECT_FALSE(token.payload.isEmpty());
    EXPECT_EQ(token.total_size, uint32_t(token.payload.size()));
    EXPECT_EQ(token.total_checksum, qrxv2::crc32(token.payload));

    // TOKEN_VER with the token renews it; with anything else it is refused.
    const QByteArray t = token.payload;
    // The token is only delivered here. Whether it was accepted shows in the answer to the pull,
    // so this acknowledgement is not examined.
    ask(data(TOKEN_VER, 1, PUSH, 0, t.size(), qrxv2::crc32(t), t));
    const Reply renewed = ask(data(TOKEN_VER, 1, PULL));
    EXPECT_EQ(renewed.biz_errcode, 0);
    EXPECT_FALSE(renewed.payload.isEmpty());
    // Renewal must hand out a different token, since the old one is refused from then on.
    EXPECT_NE(renewed.payload, t);
    ask(data(TOKEN_VER, 2, PUSH, 0, t.size(), qrxv2::crc32(t), t));  // the old one
    EXPECT_EQ(ask(data(TOKEN_VER, 2, PULL)).biz_errcode, codes::BIZ_BAD_TOKEN);
}

// Sizes around the chunk capacity, each stored intact and reported in the status file.
class UpgradeSizes : public ManagementServiceTest, public ::testing::WithParamInterface<qint64> {};

TEST_P(UpgradeSizes, ImageIsStoredIntactAndReported) {
    associate();
    const QByteArray image = pattern(GetParam());
    const auto [reply, reboot] = upgrade(image);
    EXPECT_EQ(error_code_of(reply), 0) << reply.constData();
    EXPECT_TRUE(reboot);
    QFile stored(unit_->firmware_path());
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    // Compared inside EXPECT_TRUE so that a failure does not print thousands of bytes.
    EXPECT_TRUE(stored.readAll() == image);
    const QJsonObject st = status();
    EXPECT_EQ(st.value("outcome").toString(), outcome::INSTALLED);
    EXPECT_EQ(st.value("bytes_received").toDouble(), double(image.size()));
    // JSON numbers are doubles, which hold any 32-bit checksum exactly; toInt() would not cover
    // the upper half of the range.
    EXPECT_EQ(st.value("image_crc32").toDouble(), double(qrxv2::crc32(image)));
    EXPECT_FALSE(st.value("started_at").toString().isEmpty());
    EXPECT_FALSE(st.value("finished_at").toString().isEmpty());
    EXPECT_EQ(state_files(), (QStringList{"firmware.bin", "status.json"}));  // no temporary left
}

// These cover an empty image, a single byte, exactly one full chunk, one byte into a second chunk,
// and 24485 bytes in four chunks with a short last one.
INSTANTIATE_TEST_SUITE_P(Sizes, UpgradeSizes,
                         ::testing::Values(0, 1, CHUNK, CHUNK + 1, 3 * CHUNK + 17),
                         [](const auto& info) { return "bytes_" + std::to_string(info.param); });

TEST_F(ManagementServiceTest, AnyPieceSizeGivesTheSameAnswers) {
    // The token is pushed but not pulled, so no freshly made token ends up in the bytes compared
    // between runs.
    QByteArray stream = control(CTRL_CODE::ASSOC_REQ) + control(CTRL_CODE::ASSOC_ACC) +
                        data(TOKEN_NEW, 0, PUSH) + control(CTRL_CODE::HELLO);
    const QByteArray image = pattern(CHUNK + 5);
    const uint32_t crc = qrxv2::crc32(image);
    stream += data(UPGRADE, 1, PUSH, 0, image.size(), crc, image.left(CHUNK));
    stream += data(UPGRADE, 1, PUSH, CHUNK, image.size(), crc, image.mid(CHUNK));
    QByteArray whole;
    service_->feed(stream);
    for (const auto& a : service_->take_answers()) whole += a.bytes;
    // Association answer, token acknowledgement, hello answer and two upload acknowledgements make
    // 116 bytes; the association's confirmation adds nothing.
    ASSERT_EQ(whole.size(), 4 + 36 + 4 + 36 + 36);

    // Small pieces split even the 4-byte control packets, 37 runs one byte past a 36-byte request,
    // and 4096 still splits the 8192-byte upload packet.
    for (int piece : {1, 3, 16, 37, 4096}) {
        // Each piece size needs its own service, since the stream starts with a new association
        // and a new upload.
        make_unit();
        QByteArray got;
        for (int i = 0; i < stream.size(); i += piece) {
            service_->feed(stream.mid(i, piece));
            for (const auto& a : service_->take_answers()) got += a.bytes;
        }
        EXPECT_TRUE(got == whole) << "pieces of " << piece;
    }
}

TEST_F(ManagementServiceTest, WrongChecksumOrSizeIsRefusedAndNothingReplacesTheStoredImage) {
    associate();
    const QByteArray good = pattern(100);
    ASSERT_EQ(error_code_of(upgrade(good, 1).first), 0);

    // All bytes arrive in order, so size and acknowledgements are right and only the announced
    // checksum is wrong.
    const auto [crc_reply, crc_reboot] = upgrade(pattern(CHUNK + 1), 2, 0x12345678);
    EXPECT_EQ(error_code_of(crc_reply), codes::UPGRADE_CHECKSUM_MISMATCH);
    EXPECT_FALSE(QJsonDocument::fromJson(crc_reply).object().value("message").toString().isEmpty());
    EXPECT_FALSE(crc_reboot);
    EXPECT_EQ(status().value("outcome").toString(), outcome::CHECKSUM_MISMATCH);

    // 50 bytes pushed of 100 announced, then a pull.
    const QByteArray half = pattern(50);
    // The checksum matches the 50 bytes that are sent, which leaves the announced size as the only
    // mismatch.
    ask(data(UPGRADE, 3, PUSH, 0, 100, qrxv2::crc32(half), half));
    const Reply size_reply = ask(data(UPGRADE, 3, PULL));
    EXPECT_EQ(error_code_of(size_reply.payload), codes::UPGRADE_SIZE_MISMATCH);
    EXPECT_EQ(status().value("outcome").toString(), outcome::SIZE_MISMATCH);
    EXPECT_EQ(status().value("bytes_received").toDouble(), 50.0);

    // A pull with nothing pushed before it.
    EXPECT_EQ(error_code_of(ask(data(UPGRADE, 4, PULL)).payload), codes::UPGRADE_SIZE_MISMATCH);

    QFile stored(unit_->firmware_path());
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    // Three refused uploads later, the first image is still in place byte for byte.
    EXPECT_TRUE(stored.readAll() == good);
    EXPECT_EQ(state_files(), (QStringList{"firmware.bin", "status.json"}));
}

TEST_F(ManagementServiceTest, ClientVanishingMidUploadLeavesNoPartialImage) {
    associate();
    const QByteArray image = pattern(3 * CHUNK);
    ask(data(UPGRADE, 1, PUSH, 0, image.size(), qrxv2::crc32(image), image.left(CHUNK)));
    // The status file is already written while the upload runs, not just at its end.
    EXPECT_EQ(status().value("outcome").toString(), outcome::RECEIVING);
    // Only the first 100 bytes of the second packet arrive. An incomplete packet counts for
    // nothing, so the status below reports one chunk.
    service_->feed(
        data(UPGRADE, 1, PUSH, CHUNK, image.size(), 0, image.mid(CHUNK, CHUNK)).left(100));
    service_->stream_ended();
    // A repeated end of the stream must change nothing: the outcome and the byte count stay the
    // same.
    service_->stream_ended();
    EXPECT_EQ(status().value("outcome").toString(), outcome::INTERRUPTED);
    EXPECT_EQ(status().value("bytes_received").toDouble(), double(CHUNK));
    // With no earlier image, the directory holds the status file alone, with neither a firmware
    // file nor a temporary one.
    EXPECT_EQ(state_files(), QStringList{"status.json"});
}

TEST_F(ManagementServiceTest, ChunkThatDoesNotContinueIsAckedWithWhatTheUnitHolds) {
    associate();
    const QByteArray image = pattern(2 * CHUNK);
    const uint32_t crc = qrxv2::crc32(image);
    ask(data(UPGRADE, 1, PUSH, 0, image.size(), crc, image.left(CHUNK)));
    // Starts 10 bytes past what the unit holds. The chunk is not stored, and the cursor stays at
    // 8156 to tell the client where to go on.
    const Reply ack = ask(data(UPGRADE, 1, PUSH, CHUNK + 10, image.size(), crc, image.mid(CHUNK)));
    EXPECT_EQ(ack.cursor, uint32_t(CHUNK));
}

TEST_F(ManagementServiceTest, LongReplyIsPulledInChunksOfTheOpcodesCapacity) {
    associate();
    // The token reply fits one 988-byte chunk; a pull beyond the reply is refused.
    ask(data(TOKEN_NEW, 0, PUSH));
    const Reply whole = ask(data(TOKEN_NEW, 0, PULL, 0));
    // A pull can start anywhere inside the reply; the cursor comes back in the answer.
    const Reply tail = ask(data(TOKEN_NEW, 0, PULL, 4));
    EXPECT_EQ(tail.cursor, 4u);
    EXPECT_TRUE(tail.payload == whole.payload.mid(4));
    // The total describes the whole reply and not what remains after the cursor.
    EXPECT_EQ(tail.total_size, whole.total_size);
    EXPECT_EQ(ask(data(TOKEN_NEW, 0, PULL, whole.total_size + 1)).biz_errcode,
              codes::BIZ_BAD_CURSOR);
}

TEST_F(ManagementServiceTest, BadRequestsGetErrorAnswersOrEndTheStream) {
    // Data before the association.
    EXPECT_EQ(ask(data(TOKEN_NEW, 0, PUSH)).mgmt_errcode, codes::MGMT_NOT_ASSOCIATED);
    associate();
    // A request whose checksum is wrong.
    QByteArray corrupt = data(TOKEN_NEW, 0, PUSH);
    // Flips one bit and leaves the old checksum in place, so the two no longer agree.
    corrupt[12] = char(corrupt[12] ^ 0x01);
    EXPECT_EQ(ask(corrupt).mgmt_errcode, codes::MGMT_BAD_CHECKSUM);
    // Another business version, unknown flags, an opcode the unit does not serve.
    QRXPacket_C407 p;
    // A request without payload is 36 bytes: 16 before the business header and 20 for it.
    p.mem().write(0, 36, data(TOKEN_NEW, 0, PUSH));
    p.business_hdr().setfield("ver", 3);
    // Computed again after the change; otherwise the unit would answer with the checksum error and
    // never get to the version.
    p.prepare_checksum();
    EXPECT_EQ(ask(p.wire_bytes()).biz_errcode, codes::BIZ_BAD_VERSION);
    EXPECT_EQ(ask(data(TOKEN_NEW, 0, 6)).biz_errcode, codes::BIZ_BAD_FLAGS);
    // The push of an unknown opcode is still answered once; the refusal comes with the pull.
    ask(data(0x1234, 5, PUSH));
    EXPECT_EQ(ask(data(0x1234, 5, PULL)).biz_errcode, codes::BIZ_UNKNOWN_OPCODE);
    // The errors so far leave the packet boundaries intact, so the stream can continue.
    EXPECT_FALSE(service_->wants_close());

    // Framing that cannot be followed ends the stream.
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    QByteArray too_long = data(TOKEN_NEW, 0, PUSH);
    // Replaces the high byte of the size: 0x20 before the low byte 0x14 gives 8212.
    too_long[4] = char(0x20);  // payload_size 8212: more than any packet holds
    QByteArray too_short = data(TOKEN_NEW, 0, PUSH);
    // One less than the 20 bytes of the business header that each data packet must contain.
    too_short[5] = char(19);
    for (const Case& c : {Case{"payload_size too large", too_long},
                          Case{"payload_size below the business header", too_short},
                          Case{"unknown control code", QByteArray::fromHex("01010900")}}) {
        // A stream that has ended cannot be used again, so each case starts with its own service.
        make_unit();
        associate();
        service_->feed(c.bytes);
        EXPECT_TRUE(service_->wants_close()) << c.name;
    }
}

// Each answer fault bends exactly the answer it names.
struct AnswerFaultCase {
    const char* name;
    const char* faults;
    // Receives the same answer from the run with the fault and the run without it, so a check can
    // state the difference between them.
    std::function<void(const Reply& bent, const Reply& normal)> check;
};

// gtest finds this overload by itself and prints the case's name where it would otherwise dump the
// struct's bytes.
void PrintTo(const AnswerFaultCase& c, std::ostream* os) {
    *os << c.name;
}

class AnswerFaults : public ManagementServiceTest,
                     public ::testing::WithParamInterface<AnswerFaultCase> {};

TEST_P(AnswerFaults, BendOnlyTheNamedAnswer) {
    // Answers of the connection: 1 token ack, 2 token reply, 3 and 4 upload acks, 5 upload reply.
    const QByteArray image = pattern(CHUNK + 1);
    const uint32_t crc = qrxv2::crc32(image);
    // Built once, so both runs get identical requests and any difference in the answers comes from
    // the fault.
    const std::vector<QByteArray> requests{
        data(TOKEN_NEW, 0, PUSH),
        data(TOKEN_NEW, 0, PULL),
        data(UPGRADE, 1, PUSH, 0, image.size(), crc, image.left(CHUNK)),
        data(UPGRADE, 1, PUSH, CHUNK, image.size(), crc, image.mid(CHUNK)),
        data(UPGRADE, 1, PULL),
    };
    auto run = [&](const QJsonObject& faults) {
        make_unit(faults);
        associate();
        // The association's answer is taken in associate() and not kept here, so index 0 is the
        // first data answer.
        std::vector<Reply> replies;
        for (const auto& r : requests) {
            for (const auto& a : send(r)) replies.push_back(parse(a.bytes));
        }
        return replies;
    };
    const auto normal = run({});
    const auto bent = run(QJsonDocument::fromJson(GetParam().faults).object());
    // Asserted, since the code below indexes both lists without checking.
    ASSERT_EQ(normal.size(), 5u);
    ASSERT_EQ(bent.size(), 5u);
    // The fault names answer 3 (the upload's first acknowledgement); the others stay as they were.
    for (size_t i : {0u, 1u, 3u}) {
        EXPECT_EQ(bent[i].flags, normal[i].flags) << "answer " << i + 1;
        EXPECT_EQ(bent[i].tid, normal[i].tid) << "answer " << i + 1;
        EXPECT_EQ(bent[i].cursor, normal[i].cursor) << "answer " << i + 1;
        EXPECT_TRUE(bent[i].checksum_ok) << "answer " << i + 1;
    }
    GetParam().check(bent[2], normal[2]);
}

// The cases name the same packet in two ways: as answer 3 of the connection, or as answer 1 of
// opcode 0xC407, which is 50183 in decimal.
INSTANTIATE_TEST_SUITE_P(
    Faults, AnswerFaults,
    ::testing::Values(
        AnswerFaultCase{"wrong_checksum", R"({"wrong_checksum": 3})",
                        [](const Reply& b, const Reply&) { EXPECT_FALSE(b.checksum_ok); }},
        AnswerFaultCase{"wrong_tid", R"({"wrong_tid": {"answer": 1, "opcode": 50183}})",
                        [](const Reply& b, const Reply& n) {
                            // The checksum still holds, so the transaction number is the only
                            // thing a client can object to.
                            EXPECT_NE(b.tid, n.tid);
                            EXPECT_TRUE(b.checksum_ok);
                        }},
        AnswerFaultCase{"wrong_ack_cursor", R"({"wrong_ack_cursor": 3})",
                        [](const Reply& b, const Reply& n) { EXPECT_EQ(b.cursor, n.cursor + 1); }},
        AnswerFaultCase{"early_pull_answer",
                        R"({"early_pull_answer": {"answer": 1, "opcode": "0xC407"}})",
                        [](const Reply& b, const Reply&) {
                            // The acknowledgement of a first chunk is replaced by what looks like
                            // a complete reply, with the pull's flags and a size, while the upload
                            // is still unfinished.
                            EXPECT_EQ(b.flags, PULL_ACK);
                            EXPECT_GT(b.total_size, 0u);
                            EXPECT_TRUE(b.checksum_ok);
                        }},
        AnswerFaultCase{"unknown_business_flags",
                        R"({"unknown_business_flags": {"answer": 3, "flags": 9}})",
                        [](const Reply& b, const Reply&) { EXPECT_EQ(b.flags, 9); }},
        AnswerFaultCase{"management_error", R"({"management_error": {"answer": 3, "code": 7}})",
                        [](const Reply& b, const Reply&) { EXPECT_EQ(b.mgmt_errcode, 7); }},
        AnswerFaultCase{"business_error", R"({"business_error": 3})",
                        [](const Reply& b, const Reply&) {
                            // The plain number names the answer; the code falls back to 1.
                            EXPECT_EQ(b.biz_errcode, 1);
                            EXPECT_TRUE(b.checksum_ok);
                        }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagementServiceTest, StreamFaultsCloseOrSilenceOrDelayOrRefuse) {
    const QByteArray image = pattern(3 * CHUNK);
    const uint32_t crc = qrxv2::crc32(image);
    // Gives the k-th chunk of the image, counted from 0, so push(1) is the chunk that the fault
    // calls 2.
    auto push = [&](int k) {
        return data(UPGRADE, 1, PUSH, uint32_t(k * CHUNK), image.size(), crc,
                    image.mid(k * CHUNK, CHUNK));
    };

    make_unit(QJsonObject{{"close_after_chunk", QJsonObject{{"chunk", 2}, {"opcode", UPGRADE}}}});
    associate();
    EXPECT_EQ(send(push(0)).size(), 1u);
    // The chunk that triggers the fault gets no acknowledgement; the service only asks for the
    // connection to be closed.
    EXPECT_TRUE(send(push(1)).empty());
    EXPECT_TRUE(service_->wants_close());

    make_unit(QJsonObject{{"silent", true}});
    EXPECT_TRUE(send(control(CTRL_CODE::ASSOC_REQ)).empty());

    // The association is not counted, so it and the first chunk are answered. From the second data
    // answer on nothing comes back, not even to a hello.
    make_unit(QJsonObject{{"silent", 2}});
    associate();
    EXPECT_EQ(send(push(0)).size(), 1u);
    EXPECT_TRUE(send(push(1)).empty());
    EXPECT_TRUE(send(push(2)).empty());
    EXPECT_TRUE(send(control(CTRL_CODE::HELLO)).empty());

    make_unit(QJsonObject{{"slow_answer_ms", 250}});
    associate();
    // The delay is handed over with the answer for the sender to apply, so the test itself does
    // not wait.
    EXPECT_EQ(send(push(0)).at(0).delay, std::chrono::milliseconds(250));

    make_unit(QJsonObject{{"reject_association", 7}});
    const Reply rej = parse(send(control(CTRL_CODE::ASSOC_REQ)).at(0).bytes);
    EXPECT_EQ(rej.ctrl_code, int(CTRL_CODE::ASSOC_REJ));
    EXPECT_EQ(rej.reason, 7);
    // A rejected association leaves the unit unassociated, and data requests are refused as before
    // any handshake.
    EXPECT_EQ(ask(data(TOKEN_NEW, 0, PUSH)).mgmt_errcode, codes::MGMT_NOT_ASSOCIATED);

    make_unit(QJsonObject{
        {"upgrade_error", QJsonObject{{"error_code", 12}, {"message", "flash worn out"}}}});
    associate();
    // The upload itself runs normally with correct acknowledgements; the configured error appears
    // only in the reply to the pull.
    const auto [reply, reboot] = upgrade(pattern(10));
    EXPECT_EQ(error_code_of(reply), 12);
    EXPECT_EQ(QJsonDocument::fromJson(reply).object().value("message").toString(),
              "flash worn out");
    // A failed installation must not ask for a reboot.
    EXPECT_FALSE(reboot);
    EXPECT_EQ(status().value("outcome").toString(), outcome::INSTALL_FAILED);
}

// The faults that bend the upload's answer: dripped byte by byte (the acknowledgements of the
// image's chunks are not), or padded to a chosen size while staying one JSON object.
TEST_F(ManagementServiceTest, UploadAnswerFaultsDripOrPadOnlyTheReply) {
    const QByteArray image = pattern(CHUNK + 1);
    const uint32_t crc = qrxv2::crc32(image);

    make_unit(QJsonObject{{"drip_upload_answer_ms", 30}});
    associate();
    EXPECT_EQ(send(data(TOKEN_NEW, 0, PUSH)).at(0).drip.count(), 0);
    EXPECT_EQ(send(data(TOKEN_NEW, 0, PULL)).at(0).drip.count(), 0);
    EXPECT_EQ(send(data(UPGRADE, 1, PUSH, 0, image.size(), crc, image.left(CHUNK))).at(0).drip,
              std::chrono::milliseconds(0));
    // Completes the image, so that the pull below gets a success reply.
    send(data(UPGRADE, 1, PUSH, CHUNK, image.size(), crc, image.mid(CHUNK)));
    const auto dripped = send(data(UPGRADE, 1, PULL));
    ASSERT_EQ(dripped.size(), 1u);
    EXPECT_EQ(dripped.at(0).drip, std::chrono::milliseconds(30));
    // Dripping changes only the pace; the bytes still form a normal success reply.
    EXPECT_EQ(error_code_of(parse(dripped.at(0).bytes).payload), 0);

    // Both sizes exceed one packet: at 8156 bytes a packet, each takes nine pulls.
    for (const int size : {65536, 66560}) {
        SCOPED_TRACE(size);
        make_unit(QJsonObject{{"upload_answer_bytes", size}});
        associate();
        const QByteArray small = pattern(100);
        ask(data(UPGRADE, 1, PUSH, 0, small.size(), qrxv2::crc32(small), small));
        QByteArray reply;
        Reply r;
        do {
            // The bytes gathered so far are the next cursor, so the pulls join without gap or
            // overlap.
            r = ask(data(UPGRADE, 1, PULL, uint32_t(reply.size())));
            reply += r.payload;
        } while (!r.payload.isEmpty() && reply.size() < qint64(r.total_size));
        EXPECT_EQ(reply.size(), size);
        // The checksum covers the whole reply, so even the last packet's value must match the
        // joined bytes.
        EXPECT_EQ(r.total_checksum, qrxv2::crc32(reply));
        // The padding keeps the reply valid JSON, or this would be -1.
        EXPECT_EQ(error_code_of(reply), 0);
    }
}
