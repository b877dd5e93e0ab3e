// The discovery client against a scripted peer on real loopback sockets: what goes on the wire,
// the checks of a received datagram in their order, time-outs and the client's life cycle.
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/error/errors.h"
#include "qrx_tools/qrxv2/proto/qsn/client.h"
#include "qrx_tools/qrxv2/proto/qsn/packet.h"
#include "support/qsn_peer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <QFile>

#include <chrono>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

using namespace qrxv2;
using test::QsnPeer;

namespace {

const QString LOOPBACK = QStringLiteral("127.0.0.1");
const QByteArray QUERY = QByteArrayLiteral("[]");

// A client aimed at the peer, which has already received one datagram from it: from then on the
// peer's replies queue up at the client whether or not it is receiving yet.
struct Linked {
    explicit Linked(double timeout = 10) : client(LOOPBACK, peer.port(), timeout) {
        QSNPacket hello;
        // The first send binds the client's port and shows the peer where to reply.
        client.send(hello);
        EXPECT_TRUE(peer.receive().has_value());
    }
    // Declared before the client, whose initialiser asks it for its port; members are built in
    // declaration order.
    QsnPeer peer;
    QSNClient client;
};

// A valid datagram, then `edit` changes its bytes through a packet's named fields.
QByteArray edited(const QByteArray& payload, const std::function<void(QSNPacket&)>& edit) {
    const QByteArray valid = QsnPeer::datagram(payload);
    QSNPacket pkt;
    // The bytes go into a packet's buffer so that an edit can name the field it changes. The
    // checksum is not renewed afterwards, so changing a field leaves it stale unless the edit
    // calls prepare_checksum itself.
    pkt.mem().write(0, valid.size(), valid);
    edit(pkt);
    // Cut at the original length, whatever payload_size now says. This is how a row gets a length
    // field that disagrees with its datagram.
    return pkt.mem().sub(0, valid.size()).tobytes();
}

// Corrupted stands for two checks, a datagram shorter than the 16-byte header and a length that
// disagrees with payload_size; the messages tell them apart.
enum class Outcome { Accepted, Corrupted, Version, Header, Checksum };

const char* outcome_name(Outcome o) {
    switch (o) {
        case Outcome::Accepted:
            return "accepted";
        case Outcome::Corrupted:
            return "CorruptedPacketError";
        case Outcome::Version:
            return "VersionMismatchError";
        case Outcome::Header:
            return "QSNHeaderError";
        case Outcome::Checksum:
            return "ChecksumError";
    }
    return "?";
}

struct CheckCase {
    const char* name;
    std::function<QByteArray()> datagram;
    Outcome outcome;
    std::string message;  // the error's message, or the payload when accepted
};
// Rows are listed by name (also in the test runner's list).
void PrintTo(const CheckCase& row, std::ostream* out) {
    *out << row.name;
}

class ReceivedDatagramChecks : public ::testing::TestWithParam<CheckCase> {};

// The rows pin the order of the checks: minimum size, version, length, errcode, checksum. Some
// rows break two of them at once, and the error reported must belong to the earlier one. An
// exception of a type not caught here escapes and fails the test.
TEST_P(ReceivedDatagramChecks, FirstFailingCheckDecides) {
    const CheckCase& c = GetParam();
    Linked link;
    // The reply is sent before recv is called; the client's port is already bound, so the datagram
    // waits there.
    link.peer.reply({c.datagram()});
    QSNPacket pkt;
    Outcome got = Outcome::Accepted;
    std::string message;
    try {
        link.client.recv(pkt);
        message = pkt.payload().sub(0, pkt.payload_size()).tobytes().toStdString();
    } catch (const CorruptedPacketError& e) {
        got = Outcome::Corrupted, message = e.what();
    } catch (const VersionMismatchError& e) {
        got = Outcome::Version, message = e.what();
    } catch (const QSNHeaderError& e) {
        got = Outcome::Header, message = e.what();
    } catch (const ChecksumError& e) {
        got = Outcome::Checksum, message = e.what();
    }
    EXPECT_STREQ(outcome_name(got), outcome_name(c.outcome));
    // An empty message in a row skips this comparison, for cases where the checksums in the text
    // are not spelt out.
    if (!c.message.empty()) {
        EXPECT_EQ(message, c.message);
    }
}

void wrong_checksum(QSNPacket& pkt) {
    // Flipping one bit gives a different value whatever the checksum was, so the field is sure to
    // be wrong.
    pkt.hdr().setfield("checksum", pkt.hdr().getfield("checksum") ^ 0x1);
}

// The checksum a valid datagram with this payload carries.
QString valid_checksum(const QByteArray& payload) {
    // Bytes 12 to 15 hold the checksum, which the error message shows as eight upper-case hex
    // digits.
    return QString::fromLatin1(QsnPeer::datagram(payload).mid(12, 4).toHex().toUpper());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReceivedDatagramChecks,
    ::testing::Values(
        CheckCase{"empty", [] { return QByteArray(); }, Outcome::Corrupted,
                  "Received corrupted packet. Size 0 is too small"},
        CheckCase{"fifteen_bytes", [] { return QsnPeer::datagram("").left(15); },
                  Outcome::Corrupted, "Received corrupted packet. Size 15 is too small"},
        CheckCase{"version_3",
                  [] { return edited("{}", [](QSNPacket& p) { p.hdr().setfield("version", 3); }); },
                  Outcome::Version, "Version mismatched. Expected 02, but received 03"},
        CheckCase{"version_before_length",
                  [] {
                      // Two fields are wrong here: 18 bytes arrive while the header claims 16 +
                      // 100 = 116, yet the version is what gets reported.
                      return edited("{}",
                                    [](QSNPacket& p) {
                                        p.hdr().setfield("version", 0xAB);
                                        p.hdr().setfield("payload_size", 100);
                                    })
                          .left(20);
                  },
                  Outcome::Version, "Version mismatched. Expected 02, but received AB"},
        CheckCase{"length_66_but_116",
                  [] {
                      // 16 header bytes and 50 of payload arrive, while the field claims 16 + 100.
                      return edited(QByteArray(50, 'x'),
                                    [](QSNPacket& p) { p.hdr().setfield("payload_size", 100); });
                  },
                  Outcome::Corrupted,
                  "Received corrupted packet. Recevied 66 bytes, but should be 116"},
        CheckCase{"length_before_errcode",
                  [] {
                      // Two payload bytes arrive but one is declared, 18 against 17. Surplus bytes
                      // are refused just like missing ones, and before errcode is looked at.
                      return edited("{}", [](QSNPacket& p) {
                          p.hdr().setfield("payload_size", 1);
                          p.hdr().setfield("errcode", 5);
                      });
                  },
                  Outcome::Corrupted,
                  "Received corrupted packet. Recevied 18 bytes, but should be 17"},
        CheckCase{"errcode_5_before_checksum",
                  [] {
                      return edited("{}", [](QSNPacket& p) {
                          p.hdr().setfield("errcode", 5);
                          wrong_checksum(p);
                      });
                  },
                  Outcome::Header, "Received QSN packet with error 5"},
        CheckCase{"wrong_checksum",
                  [] {
                      return edited("{}",
                                    [](QSNPacket& p) { p.hdr().setfield("checksum", 0x0000001A); });
                  },
                  Outcome::Checksum,
                  // The peer's value first, then the one computed here.
                  "Checksum mismatched for QSN packet payload, 0000001A != " +
                      valid_checksum("{}").toStdString()},
        CheckCase{"payload_changed_after_checksum",
                  [] {
                      QByteArray d = QsnPeer::datagram("{\"a\": 1}");
                      // The last byte is the closing brace, so this turns the 1 before it into a
                      // 2. The length stays right, which leaves the checksum as the check that
                      // fails.
                      d[d.size() - 2] = '2';
                      return d;
                  },
                  Outcome::Checksum, ""},  // (any values)
        CheckCase{"header_fields_not_examined",
                  [] {
                      return edited("{\"ok\": true}", [](QSNPacket& p) {
                          p.hdr().setfield("reserved", 0xFF);
                          p.hdr().setfield("opcode", 0xC407);
                          p.hdr().setfield("flags", 0x80);
                          p.hdr().setfield("sn", 0xDEADBEEF);
                          // This has to come last: the checksum covers the header, so a field
                          // changed after it would make the checksum stale and the datagram would
                          // be refused.
                          p.prepare_checksum();
                      });
                  },
                  Outcome::Accepted, "{\"ok\": true}"},
        CheckCase{"largest_datagram", [] { return QsnPeer::datagram(QByteArray(1008, 'y')); },
                  Outcome::Accepted, std::string(1008, 'y')},
        // Longer than the buffer: cut at 1024 bytes, never written past it.
        CheckCase{"longer_than_the_buffer",
                  [] {
                      // 1008 payload bytes and the header fill the 1024-byte buffer exactly. The
                      // header is then made to claim 16 + 1084 = 1100 bytes, and 76 appended bytes
                      // make the datagram really that long. Header and datagram agree as sent, so
                      // it is the cut to 1024 on receipt that trips the length check.
                      QByteArray d = QsnPeer::datagram(QByteArray(1008, 'z'));
                      QSNPacket p;
                      p.mem().write(0, d.size(), d);
                      p.hdr().setfield("payload_size", 1084);
                      return p.mem().tobytes() + QByteArray(76, 'z');
                  },
                  Outcome::Corrupted,
                  "Received corrupted packet. Recevied 1024 bytes, but should be 1100"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QsnClient, DiscoveryQueryGoesOutByteForByte) {
    QsnPeer peer;
    QSNClient client(LOOPBACK, peer.port());
    EXPECT_EQ(client.local_port(), 0);  // not bound before the first send
    EXPECT_EQ(client.send_request(1, QUERY), QUERY);
    const auto got = peer.receive();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 18);
    // 02 is the version, 0001 the opcode given to send_request and 0002 the payload length; the
    // remaining fields before the checksum are zero.
    EXPECT_EQ(got->left(12).toHex(), QByteArray("020000010002000000000000"));
    EXPECT_EQ(got->mid(16), QUERY);
    // The stored CRC covers the header with the magic value in the checksum field.
    QSNPacket expect;
    // The received bytes are loaded as they came, stored checksum included, and calc_checksum must
    // arrive at that same value for the 18 bytes.
    expect.mem().write(0, 18, *got);
    EXPECT_EQ(got->mid(12, 4).toHex().toUInt(nullptr, 16), expect.calc_checksum(18));
    EXPECT_NE(client.local_port(), 0);
}

// 1008 is the 1024-byte packet less its 16-byte header.
TEST(QsnClient, PayloadOfAtMost1008Bytes) {
    QsnPeer peer;
    QSNClient client(LOOPBACK, peer.port());
    client.send_request(1, QByteArray(1008, 'a'));
    const auto largest = peer.receive();
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), 1024);

    // A try block instead of EXPECT_THROW, because the message naming the refused size is checked
    // too.
    try {
        client.send_request(1, QByteArray(1009, 'a'));
        FAIL() << "1009 bytes were accepted";
    } catch (const QSNSizeError& e) {
        EXPECT_STREQ(e.what(), "Sending QSN packet with illegal size 1009");
    }
    // Nothing was sent: the next datagram the peer sees is the one after it.
    client.send_request(1, QUERY);
    const auto next = peer.receive();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->size(), 18);
}

TEST(QsnClient, RequestFromAFile) {
    test::TempDir dir;
    const QString path = dir.file(QStringLiteral("query.json"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QUERY);
    // Closing flushes Qt's write buffer, so the client finds both bytes in the file.
    f.close();

    QsnPeer peer;
    QSNClient client(LOOPBACK, peer.port());
    EXPECT_EQ(client.send_request(1, std::nullopt, path), std::nullopt);  // a file gives nothing
    const auto got = peer.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->mid(16), QUERY);

    // Inline payload and file exclude each other, and giving both breaks a precondition; a file
    // that cannot be found has its own error.
    EXPECT_THROW(client.send_request(1, QUERY, path), compat::PreconditionError);
    EXPECT_THROW(client.send_request(1, std::nullopt, dir.file(QStringLiteral("missing"))),
                 compat::FileError);
}

TEST(QsnClient, ReceiveTimeOutIsItsOwnError) {
    Linked link(0.2);
    QSNPacket pkt;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(link.client.recv(pkt), compat::TimeoutError);
    // The clock starts after the link's own exchange, so the wait in recv is what gets measured,
    // and a time-out that fires early fails here.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    // Still usable afterwards.
    link.peer.reply({QsnPeer::datagram("{}")});
    link.client.recv(pkt);
    EXPECT_EQ(pkt.payload_size(), 2);
}

TEST(QsnClient, ReplyFromAnySenderIsAccepted) {
    Linked link;
    QsnPeer stranger;  // not the address the client sent its request to
    stranger.send_to({QsnPeer::datagram("{\"from\": \"stranger\"}")}, LOOPBACK,
                     link.client.local_port());
    QSNPacket pkt;
    link.client.recv(pkt);
    EXPECT_EQ(pkt.payload().sub(0, pkt.payload_size()).tobytes(),
              QByteArray("{\"from\": \"stranger\"}"));

    // recvfrom_into reports the sender and the byte count.
    link.peer.reply({QsnPeer::datagram("{}")});
    // The size counts the whole datagram, 16 header bytes plus 2, whereas payload_size counts just
    // the 2.
    const auto got = link.client.recvfrom_into(pkt.mem());
    EXPECT_EQ(got.host, LOOPBACK);
    EXPECT_EQ(got.port, link.peer.port());
    EXPECT_EQ(got.size, 18);
}

TEST(QsnClient, LifeCycle) {
    QSNClient client(LOOPBACK, 0, 1);
    EXPECT_EQ(client.port(), qsn::LISTEN_PORT);  // 0 selects the discovery port
    EXPECT_TRUE(client.is_open());
    // Before the first send the call is refused as a broken precondition, not reported as a
    // time-out.
    EXPECT_THROW(client.receive_reply(), compat::PreconditionError);  // nothing was sent
    // The second close must pass without an error. After it, send and recv are refused as
    // precondition errors, not as socket errors.
    client.close();
    client.close();
    EXPECT_FALSE(client.is_open());
    QSNPacket pkt;
    EXPECT_THROW(client.send(pkt), compat::PreconditionError);
    EXPECT_THROW(client.recv(pkt), compat::PreconditionError);

    // 65535 is the highest port number, so 65536 is the first value past the range.
    EXPECT_THROW(QSNClient(LOOPBACK, 65536), std::invalid_argument);
    EXPECT_THROW(QSNClient(LOOPBACK, -1), std::invalid_argument);
    // A time-out has to be above zero; 0 is not accepted as a way to wait for ever or not at all.
    EXPECT_THROW(QSNClient(LOOPBACK, std::nullopt, 0), std::invalid_argument);
    EXPECT_THROW(QSNClient(LOOPBACK, std::nullopt, -2), std::invalid_argument);
}

}  // namespace
