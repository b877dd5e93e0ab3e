// The management session and transaction over a real TCP connection on loopback to the test
// peer: the worked upload checked byte for byte on the wire, uploads of awkward sizes, and the
// socket's time-out and refusal.
#include "qrx_tools/qrxv2/application.h"
#include "qrx_tools/qrxv2/proto/common/packet.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/compat/tcp_socket.h"
#include "qrx_tools/qrxv2/proto/error/errors.h"
#include "qrx_tools/qrxv2/proto/qrx/client.h"
#include "support/error_capture.h"
#include "support/qrx_files.h"
#include "support/qrx_test_peer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace qrxv2;
using test::error_of;

namespace {

// The reference CRC-32 comes straight from zlib, so the wire and file checksums are not judged by
// the code under test.
uint32_t zcrc(const QByteArray& b) {
    return uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(b.constData()), uInt(b.size())));
}

// Appends the low `width` bytes, most significant first: put(b, 10000, 2) adds 27 10.
void put(QByteArray& b, uint32_t value, int width) {
    for (int i = width - 1; i >= 0; --i) b += char((value >> (8 * i)) & 0xFF);
}

// A request as the wire format lays it out, written field by field.
QByteArray data_request(uint16_t opcode, int flags, int tid, uint32_t total_crc,
                        uint32_t total_size, uint32_t cursor, const QByteArray& payload = {}) {
    // The first 16 bytes form the packet header and the next 20 the transaction header, so a
    // request without payload is 36 bytes long.
    QByteArray b = QByteArray::fromHex("01010500");
    // The size counts the transaction header but not the 16 bytes before it: 8156 payload bytes
    // give 8176.
    put(b, 20 + payload.size(), 2);
    put(b, 0, 1);  // flags
    put(b, 0, 1);  // errcode
    put(b, 0, 4);  // sn
    // The CRC is taken with MAGIC_CHECKSUM standing in the checksum field, and the result then
    // overwrites those four bytes at offset 12. Starting from zeros would give another value.
    put(b, MAGIC_CHECKSUM, 4);
    put(b, 1, 1);  // business type
    put(b, 2, 1);  // business version
    put(b, opcode, 2);
    put(b, flags, 1);
    put(b, 0, 1);
    put(b, tid, 2);
    put(b, total_crc, 4);
    put(b, total_size, 4);
    put(b, cursor, 4);
    b += payload;
    QByteArray checksum;
    put(checksum, zcrc(b), 4);
    b.replace(12, 4, checksum);
    return b;
}

}  // namespace

TEST(QrxTcp, WorkedUploadIsExactOnTheWire) {
    test::TempDir dir;
    const QString path = dir.file("image.bin");
    ASSERT_TRUE(test::write_pattern_file(path, 10000));
    const QByteArray image = test::pattern_bytes(10000);
    test::QrxTestPeer peer;
    {
        QRXClient client("127.0.0.1", peer.port(), 5);
        client.login();
        client.assoc();
        client.request_token();
        const auto reply = client.request(0xC407, std::nullopt, path);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(QJsonDocument::fromJson(*reply).object().value("crc32").toDouble(),
                  double(zcrc(image)));
    }
    const auto records = peer.wait_for_sessions(1);
    // Eight control bytes come first, then the token request as transaction 0 and the upload as
    // transaction 1. Each transaction closes with an empty request whose flags are 4. The
    // 10000-byte image splits into 8156 bytes at cursor 0 and 1844 at cursor 8156; both pieces
    // announce the whole file's CRC and size, while the closing request carries zeros.
    const QByteArray expected =
        QByteArray::fromHex("0101010001010200") + data_request(1, 2, 0, 0, 0, 0) +
        data_request(1, 4, 0, 0, 0, 0) +
        data_request(0xC407, 2, 1, zcrc(image), 10000, 0, image.left(8156)) +
        data_request(0xC407, 2, 1, zcrc(image), 10000, 8156, image.mid(8156)) +
        data_request(0xC407, 4, 1, 0, 0, 0);
    const QByteArray& wire = records[0].wire_in;
    EXPECT_EQ(wire.size(), expected.size());
    // The first upload packet follows the 8 control bytes and two 36-byte token packets, and takes
    // 8192 bytes: 36 of headers and 8156 of payload.
    EXPECT_EQ(wire.mid(8 + 72, 8192).size(), 8192);
    EXPECT_EQ(wire.toHex(), expected.toHex());
}

class QrxTcpUpload : public ::testing::TestWithParam<qint64> {};

TEST_P(QrxTcpUpload, ArrivesIntactThroughTheFacade) {
    const qint64 size = GetParam();
    test::TempDir dir;
    const QString path = dir.file("image.bin");
    ASSERT_TRUE(test::write_pattern_file(path, size));
    test::QrxPeerOptions options;
    options.keep_wire = false;
    options.behaviour.keep_request = false;
    test::QrxTestPeer peer(options);
    const uint32_t file_crc = test::zlib_file_crc(path);
    {
        QRXApplication app("127.0.0.1", peer.port(), std::nullopt, std::nullopt, 5);
        // No login, association or token call is needed here, because constructing the facade has
        // already opened the session.
        const auto text = app.request(0xC407, std::nullopt, path);
        ASSERT_TRUE(text.has_value());
        const QJsonObject reply = QJsonDocument::fromJson(text->toUtf8()).object();
        EXPECT_EQ(reply.value("size").toDouble(), double(size));
        EXPECT_EQ(reply.value("crc32").toDouble(), double(file_crc));
        app.close();
        app.close();
    }
    const auto records = peer.wait_for_sessions(1);
    // Request 0 is the token request made while opening, so the upload is request 1.
    const test::QrxRequestSeen& seen = records[0].requests.at(1);
    EXPECT_EQ(seen.received, size);
    EXPECT_EQ(seen.crc, file_crc);
    EXPECT_EQ(seen.announced_crc, file_crc);
    // Division by the 8156-byte chunk, rounded up: 8156 bytes give 1 push, 8157 give 2 and 10 MiB
    // gives 1286. An empty file gives 0, which max raises to 1, since its size and CRC still have
    // to be announced.
    EXPECT_EQ(seen.pushes, std::max<qint64>(1, (size + 8155) / 8156));
}

INSTANTIATE_TEST_SUITE_P(Sizes, QrxTcpUpload, ::testing::Values(0, 1, 8156, 8157, 10 * 1024 * 1024),
                         [](const auto& info) { return "bytes_" + std::to_string(info.param); });

TEST(QrxTcp, FacadeWritesJsonInputAndReadsTextReplies) {
    test::QrxPeerOptions options;
    options.behaviour.reply = [](uint32_t opcode, const test::QrxRequestSeen& r) {
        return opcode == 0x30 ? QByteArray("\xC3\x28") : "echo:" + r.data;  // 0x30: not UTF-8
    };
    test::QrxTestPeer peer(options);
    QRXApplication app("127.0.0.1", peer.port(), std::nullopt, std::nullopt, 5);
    // The object is written with a space after the colon, unlike Qt's compact form. The string in
    // the next check goes out as bare UTF-8, without quotes.
    EXPECT_EQ(app.request(0x20, QJsonValue(QJsonObject{{"a", 1}})), QString("echo:{\"a\": 1}"));
    EXPECT_EQ(app.request(0x21, QJsonValue(QString::fromUtf8("\xC3\xA9"))),
              QString::fromUtf8("echo:\xC3\xA9"));
    EXPECT_THROW(app.request(0x30, QJsonValue(QJsonArray())), compat::JsonError);
    EXPECT_THROW(app.request(0x20), compat::PreconditionError);

    test::TempDir dir;
    const QString out = dir.file("reply.txt");
    EXPECT_EQ(app.request(0x20, QJsonValue("x"), std::nullopt, out), std::nullopt);
    QFile f(out);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("echo:x"));
}

TEST(QrxTcp, FailureWhileOpeningClosesTheSession) {
    struct Row {
        const char* name;
        test::QrxUnitBehaviour behaviour;
        test::ErrorCapture capture;
        std::string message;
    };
    test::QrxUnitBehaviour rejecting;
    rejecting.assoc_answer = 3;
    rejecting.assoc_reason = 9;
    test::QrxUnitBehaviour no_token;
    no_token.token = QByteArray();
    const Row rows[] = {
        {"association rejected", rejecting, &error_of<CtrlCodeMismatchError>,
         "Control code mismatched. Expected 02, but received 03, with reason 9"},
        {"empty token", no_token, &error_of<TransactionError>, "Transaction 0 size is 0"},
    };
    for (const auto& r : rows) {
        test::QrxPeerOptions options;
        options.behaviour = r.behaviour;
        test::QrxTestPeer peer(options);
        // The constructor throws, so the destructor of QRXApplication does not run; the connection
        // has to be closed by whatever was built before the failure.
        EXPECT_EQ(r.capture([&] {
            QRXApplication("127.0.0.1", peer.port(), std::nullopt, std::nullopt, 5);
        }),
                  r.message)
            << r.name;
        EXPECT_EQ(peer.wait_for_sessions(1).size(), 1u)
            << r.name;  // the unit saw the connection end
    }
}

TEST(QrxTcp, SilentUnitEndsTheReceiveWithATimeout) {
    test::QrxPeerOptions options;
    options.behaviour.silent_after = 0;  // control answers only
    test::QrxTestPeer peer(options);
    // Login and association are answered, so the 0.3-second time-out first takes effect on the
    // token request.
    QRXClient client("127.0.0.1", peer.port(), 0.3);
    client.login();
    client.assoc();
    EXPECT_THROW(client.request_token(), compat::TimeoutError);
}

TEST(QrxTcp, RefusedConnectionIsASocketError) {
    uint16_t closed_port;
    {
        // Port 0 lets the system pick a free port. Leaving the block destroys the listener, so the
        // number is known but nothing listens on it when the client connects.
        auto l = compat::TcpListener::listen("127.0.0.1", 0);
        closed_port = l.port();
    }
    // Constructing the client does not connect; login does, and its failure must leave no
    // transport behind.
    QRXClient client("127.0.0.1", closed_port, 2);
    EXPECT_THROW(client.login(), compat::SocketError);
    EXPECT_EQ(client.transport(), nullptr);
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A large image goes out chunk by chunk: the process's peak memory barely moves while a
// 256 MiB file (sparse, so the disk holds next to nothing) is uploaded.
TEST(QrxTcp, LargeImageNeverSitsInMemory) {
    // VmHWM is the highest resident size the process has reached, in KiB. The result is -1 when it
    // cannot be read, which the ASSERT_GT below catches.
    auto peak_kib = [] {
        QFile status("/proc/self/status");
        if (!status.open(QIODevice::ReadOnly))
            return qint64(-1);
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmHWM:"))
                return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
        return qint64(-1);
    };
    test::TempDir dir;
    const QString path = dir.file("large.bin");
    constexpr qint64 SIZE = qint64(256) << 20;
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(SIZE));
    }
    test::QrxPeerOptions options;
    // The peer runs in this same process, so anything it kept would count towards the measured
    // peak.
    options.keep_wire = false;
    options.behaviour.keep_request = false;
    test::QrxTestPeer peer(options);
    const qint64 before = peak_kib();
    ASSERT_GT(before, 0);
    QRXApplication app("127.0.0.1", peer.port(), std::nullopt, std::nullopt, 30);
    const auto text = app.request(0xC407, std::nullopt, path);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(QJsonDocument::fromJson(text->toUtf8()).object().value("size").toDouble(),
              double(SIZE));
    // The high-water mark does not fall when memory is freed, so the difference shows how far the
    // upload pushed it. Holding the whole image would add about 262144 KiB, against a limit of
    // 32768.
    EXPECT_LT(peak_kib() - before, 32 * 1024) << "peak memory grew by more than 32 MiB";
}
#endif
