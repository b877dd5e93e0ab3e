// The management session at packet level, over a scripted transport: assembling packets from
// pieces, the receive checks in their order, the handshakes, and use before login or after close.
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/error/errors.h"
#include "qrx_tools/qrxv2/proto/qrx/client.h"
#include "support/error_capture.h"
#include "support/qrx_scripted_transport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace qrxv2;
using qrx::CTRL_CODE;
using test::error_of;
using test::qrx_data_packet;
using test::QrxDataFields;
using test::ScriptedTransport;

namespace {

// A session over a scripted transport that the test keeps a handle on.
struct Session {
    // `pieces` limits how much each receive delivers; an empty list delivers whatever is asked for
    // at once. A list shorter than the stream goes on applying, so {1} means one byte per receive
    // throughout.
    explicit Session(QByteArray incoming = {}, std::vector<qint64> pieces = {}) {
        auto t = std::make_unique<ScriptedTransport>(std::move(incoming), std::move(pieces));
        // The plain pointer has to be taken before the move below, which leaves `t` null. The
        // client owns the transport, so the pointer is good only while the client keeps it.
        transport = t.get();
        client.use_transport(std::move(t));
    }
    QRXClient client{"10.0.0.2"};
    ScriptedTransport* transport;
};

QByteArray pattern(int n) {
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i) b[i] = char(i * 31 + 5);
    return b;
}

const QByteArray TRAILER = "\xEE\xEE\xEE";  // bytes of the next packet, which must stay unread

}  // namespace

TEST(QrxSessionRecv, PiecesAreAssembledExactlyAsAWholePacket) {
    // With 500 payload bytes, payload_size is 520 and the whole answer 16 + 520 = 536 bytes. That
    // size is known only once the management header has been assembled, however small the pieces
    // are.
    const QByteArray answer = qrx_data_packet({.opcode = 0x1234,
                                               .flags = 5,
                                               .tid = 3,
                                               .total_checksum = 0xA1B2C3D4,
                                               .total_size = 500,
                                               .cursor = 0,
                                               .payload = pattern(500)});
    struct Row {
        const char* name;
        std::vector<qint64> pieces;
    };
    const Row rows[] = {
        {"whole", {}}, {"one byte per receive", {1}}, {"uneven pieces", {3, 1, 7, 2, 100, 13}}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Session s(answer + TRAILER, r.pieces);
        QRXPacket pkt;
        s.client.recv(pkt);
        EXPECT_EQ(pkt.wire_bytes(), answer);
        EXPECT_EQ(s.transport->unread(), TRAILER.size());  // exactly 16 + payload_size consumed
    }
}

TEST(QrxSessionRecv, ControlAnswerConsumesFourBytesAndIsNotJudged) {
    Session s(QByteArray::fromHex("07090300") + TRAILER, {1});
    QRXPacket pkt;
    // Code 3 is not DATA, so recv() stops after the control header. It accepts version 7.9 and the
    // unexpected code alike and leaves judging them to its caller, such as assoc().
    s.client.recv(pkt);
    EXPECT_EQ(pkt.wire_bytes(), QByteArray::fromHex("07090300"));
    EXPECT_EQ(s.transport->unread(), TRAILER.size());
}

TEST(QrxSessionRecv, StreamClosingMidPacketIsAConnectionError) {
    const QByteArray answer =
        qrx_data_packet({.flags = 5, .total_size = 10, .payload = pattern(10)});
    // The answer is 46 bytes long. The cuts fall inside the control header (0, 2), right after it
    // and inside the management header (4, 10), and after or beyond that header (16, 30, 45), so
    // each stage of the receive has to notice the end of the stream.
    for (const int cut : {0, 2, 4, 10, 16, 30, int(answer.size()) - 1}) {
        Session s(answer.left(cut), {3});
        QRXPacket pkt;
        EXPECT_EQ(error_of<ConnectionError>([&] { s.client.recv(pkt); }), "Connection was closed")
            << cut;
    }
}

TEST(QrxSessionRecv, ChecksFailInTheirOrder) {
    struct Row {
        const char* name;
        QByteArray wire;
        // Holds the error_of instance for the exception type the row expects, so that one loop can
        // test rows with different types.
        test::ErrorCapture capture;
        std::string message;
        qint64 consumed;  // bytes read before the check failed
    };
    QByteArray wrong_size = qrx_data_packet({.mgmt_errcode = 3});
    wrong_size[4] = 0;
    wrong_size[5] = 5;  // payload_size 5: the management error is seen first
    QByteArray small = qrx_data_packet({});
    // 19 is one less than the business header's 20 bytes and so the largest size that must be
    // refused. The packet was built with 20, which leaves the high byte at 0.
    small[5] = 19;
    QByteArray bad_crc = qrx_data_packet({.payload = "abc"});
    // Byte 15 is the least significant byte of the checksum at offsets 12 to 15. Flipping its
    // lowest bit makes the received value good_crc ^ 1, the number the checksum row expects in its
    // message.
    bad_crc[15] = char(bad_crc[15] ^ 0x01);
    QByteArray business_and_crc = qrx_data_packet({.business_errcode = 7, .payload = "abc"});
    // Two faults in one packet: the row passes only if the business error is reported before the
    // checksum is compared.
    business_and_crc[15] = char(business_and_crc[15] ^ 0x01);
    const QByteArray good = qrx_data_packet({.payload = "abc"});
    // The good packet has the same contents as bad_crc, so its stored checksum is also the value
    // the receiver calculates for the damaged one.
    const uint32_t good_crc = good.mid(12, 4).toHex().toUInt(nullptr, 16);
    auto hex8 = [](uint32_t v) {
        return QByteArray::number(v, 16).toUpper().rightJustified(8, '0').toStdString();
    };
    // The consumed counts show where each check sits. 16 means that the packet was refused on its
    // management header, before the body was read; 36 and 39 mean that the whole packet was read
    // first, without a payload or with the three bytes of "abc".
    const Row rows[] = {
        {"management error", wrong_size, &error_of<ManagementError>,
         "Recevied packet with management error 3", 16},
        {"payload below business header", small, &error_of<CorruptedPacketError>,
         "Received corrupted packet. Payload size is smaller than business header", 16},
        {"business type", qrx_data_packet({.type = 2}), &error_of<VersionMismatchError>,
         "Business Type mismatched. Expected 01, but received 02", 36},
        {"business version", qrx_data_packet({.ver = 0x1B}), &error_of<VersionMismatchError>,
         "Business Version mismatched. Expected 02, but received 1B", 36},
        {"business error before checksum", business_and_crc, &error_of<BusinessError>,
         "Received packet with business error 7", 39},
        {"checksum", bad_crc, &error_of<ChecksumError>,
         "Checksum mismatched for QRX packet payload, " + hex8(good_crc ^ 0x01) +
             " != " + hex8(good_crc),
         39},
    };
    for (const auto& r : rows) {
        Session s(r.wire + TRAILER, {5});
        QRXPacket pkt;
        EXPECT_EQ(r.capture([&] { s.client.recv(pkt); }), r.message) << r.name;
        // What stays unread is everything supplied less what the check needed: a 36-byte packet
        // refused at 16 leaves 36 + 3 - 16 = 23 bytes.
        EXPECT_EQ(s.transport->unread(), r.wire.size() + TRAILER.size() - r.consumed) << r.name;
    }
}

TEST(QrxSessionRecv, EmptyPayloadIsAccepted) {
    // No payload means a payload_size of 20, the smallest value that passes the size check.
    Session s(qrx_data_packet({.flags = 3}));
    QRXPacket pkt;
    s.client.recv(pkt);
    EXPECT_EQ(pkt.size(), 36);
    EXPECT_EQ(pkt.payload_size(), 0);
}

TEST(QrxSessionRecv, AnnouncedSizeBeyondTheBufferFailsWithoutWritingPastIt) {
    // A QRXPacket holds payload_size 1008 at most; 1009 reaches one byte past its buffer.
    QByteArray wire = qrx_data_packet({.payload = pattern(989)});
    ASSERT_EQ(wire.size(), 1025);
    struct Row {
        std::vector<qint64> pieces;
        std::string message;
        int landed;  // bytes of the earlier pieces, which fitted
    };
    // Slices count from offset 16, behind the management header, and each received piece is
    // written as one slice. In pieces of 500 the first two land and the last nine bytes would be
    // slice 1000:1009, which ends beyond the 1008 bytes available.
    const Row rows[] = {{{}, "illegal slice 0:1009", 0},
                        {{1}, "illegal slice 1008:1009", 1008},
                        {{500}, "illegal slice 1000:1009", 1000}};
    for (const auto& r : rows) {
        Session s(wire, r.pieces);
        QRXPacket pkt;
        EXPECT_EQ(error_of<std::runtime_error>([&] { s.client.recv(pkt); }), r.message);
        EXPECT_EQ(pkt.mem().sub(16, 16 + r.landed).tobytes(), wire.mid(16, r.landed));
        // The piece that does not fit is refused whole. In the last row eight of its nine bytes
        // would still have fitted, yet the buffer behind the first 1000 stays zero.
        EXPECT_EQ(pkt.mem().sub(16 + r.landed).tobytes(), QByteArray(1008 - r.landed, '\0'));
    }
}

TEST(QrxSessionHandshake, AssociationSendsRequestAndConfirmation) {
    Session s(QByteArray::fromHex("01010200"));
    s.client.assoc();
    // The client sends its request with code 01, reads the answer with code 02 and returns a
    // packet with code 02 as confirmation, so two four-byte packets go out.
    EXPECT_EQ(s.transport->sent().toHex(), QByteArray("0101010001010200"));
}

TEST(QrxSessionHandshake, AssociationFailures) {
    struct Row {
        const char* answer;
        test::ErrorCapture capture;
        std::string message;
    };
    // The third byte of an answer is the control code and the fourth the reason: 01010301 is code
    // 03 with reason 1. Versions are printed as two hexadecimal digits, as 0A shows.
    const Row rows[] = {
        {"01010301", &error_of<CtrlCodeMismatchError>,
         "Control code mismatched. Expected 02, but received 03, with reason 1"},
        {"01010400", &error_of<CtrlCodeMismatchError>,
         "Control code mismatched. Expected 02, but received 04, with reason 0"},
        {"01020200", &error_of<VersionMismatchError>,
         "Version mismatched. Expected 01.01, but received 01.02"},
        {"0A010200", &error_of<VersionMismatchError>,
         "Version mismatched. Expected 01.01, but received 0A.01"},
    };
    for (const auto& r : rows) {
        Session s(QByteArray::fromHex(r.answer));
        EXPECT_EQ(r.capture([&] { s.client.assoc(); }), r.message) << r.answer;
        EXPECT_EQ(s.transport->sent().toHex(), QByteArray("01010100"))
            << "no confirmation after a failure";
    }
}

TEST(QrxSessionHandshake, HelloAndBye) {
    Session ok(QByteArray::fromHex("03070400"));  // versions are not checked
    ok.client.send_hello();
    EXPECT_EQ(ok.transport->sent().toHex(), QByteArray("01010400"));

    // The answer to a hello has to carry the hello code 04 itself; this one carries 06 with reason
    // 2.
    Session wrong(QByteArray::fromHex("01010602"));
    EXPECT_EQ(error_of<CtrlCodeMismatchError>([&] { wrong.client.send_hello(); }),
              "Control code mismatched. Expected 04, but received 06, with reason 2");

    // The trailer is there to be read, so a receive inside disassoc() would show up as missing
    // bytes below.
    Session bye(TRAILER);
    bye.client.disassoc();
    EXPECT_EQ(bye.transport->sent().toHex(), QByteArray("01010600"));
    EXPECT_EQ(bye.transport->unread(), TRAILER.size());  // no answer is read
    EXPECT_NE(bye.client.transport(), nullptr);          // and the stream stays open
}

TEST(QrxSessionToken, RequestAndVerify) {
    Session s;
    s.transport->answer_with({.token = "T0K"});
    // The order matters: the answer to this request becomes the token, verify_token() sends that
    // token and then replaces it with the answer it gets.
    s.client.request_token();
    EXPECT_EQ(s.client.token(), QByteArray("T0K"));
    s.client.verify_token();
    EXPECT_EQ(s.client.token(), QByteArray("verified:T0K"));
    // tid() is the next id to hand out; the two requests ran as 0 and 1.
    EXPECT_EQ(s.client.tid(), 2);
    EXPECT_EQ(s.transport->model()->record().requests.at(1).data, QByteArray("T0K"));
}

TEST(QrxSessionToken, VerifyNeedsAToken) {
    Session s;
    EXPECT_THROW(s.client.verify_token(), compat::PreconditionError);
    // The missing token is noticed before a packet is built, so the unit sees nothing.
    EXPECT_TRUE(s.transport->sent().isEmpty());
}

TEST(QrxSession, TransactionIdsCountUpAndEndAt65535) {
    Session s;
    EXPECT_EQ(s.client.new_tid(), 0);
    EXPECT_EQ(s.client.new_tid(), 1);
    EXPECT_EQ(s.client.new_tid(), 2);
    while (s.client.tid() < 65536) s.client.new_tid();
    // The counter now stands at 65536, one more than the 16-bit tid field can hold. The model is
    // ready to answer, so the id alone makes the request fail, and it must not wrap round to 0.
    s.transport->answer_with({});
    EXPECT_THROW(s.client.request(0x20, QByteArray("x")), std::range_error);
    EXPECT_TRUE(s.transport->sent().isEmpty());  // nothing went out
}

TEST(QrxSession, CloseIsSafeAndUseOutsideASessionIsAClearError) {
    // Closing a client that was never logged in must not count as a closed session: the rows below
    // still expect the "not logged in" message from it, and "is closed" from the other one.
    QRXClient never("10.0.0.2");
    never.close();
    never.close();

    Session s;
    s.client.close();
    s.client.close();
    EXPECT_EQ(s.client.transport(), nullptr);

    struct Row {
        const char* name;
        std::function<void(QRXClient&)> call;
    };
    const Row rows[] = {
        {"assoc", [](QRXClient& c) { c.assoc(); }},
        {"send_hello", [](QRXClient& c) { c.send_hello(); }},
        {"disassoc", [](QRXClient& c) { c.disassoc(); }},
        {"request_token", [](QRXClient& c) { c.request_token(); }},
        {"request", [](QRXClient& c) { c.request(0xC407, QByteArray("abc")); }},
        {"recv",
         [](QRXClient& c) {
             QRXPacket p;
             c.recv(p);
         }},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(error_of<compat::PreconditionError>([&] { r.call(never); }),
                  "the management session is not logged in")
            << r.name;
        EXPECT_EQ(error_of<compat::PreconditionError>([&] { r.call(s.client); }),
                  "the management session is closed")
            << r.name;
    }
}

TEST(QrxSession, LoginPicksTheTransportAndItsDefaultPort) {
    struct Row {
        std::optional<int> port;
        bool ssh;
        uint16_t expected;
    };
    // A missing port and port 0 both select the default of the transport, 20002 for plain TCP and
    // 22 for SSH, while another value is taken as it is.
    const Row rows[] = {{std::nullopt, false, 20002}, {0, false, 20002}, {4242, false, 4242},
                        {std::nullopt, true, 22},     {0, true, 22},     {2222, true, 2222}};
    for (const auto& r : rows) {
        QRXClient c("10.0.0.2", r.port);
        // Giving a user name is what selects SSH; without one the endpoint is plain TCP.
        const QRXEndpoint e =
            c.endpoint_for(r.ssh ? std::optional<QString>("u") : std::nullopt, std::nullopt);
        EXPECT_EQ(e.port, r.expected) << r.port.value_or(-1) << (r.ssh ? " ssh" : " tcp");
    }
    // 70000 is above 65535, the highest TCP port. The constructor accepts it, login() refuses it,
    // and no transport may be left behind.
    QRXClient bad("10.0.0.2", 70000);
    EXPECT_THROW(bad.login(), compat::SocketError);
    EXPECT_EQ(bad.transport(), nullptr);
}
