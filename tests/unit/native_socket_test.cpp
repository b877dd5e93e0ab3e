// The native socket layer on real loopback connections, with Qt's own sockets as the other end
// and as the oracle for addresses.
#include "qrx_tools/qrxv2/proto/compat/native_socket.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <future>
#include <memory>

namespace {

namespace native = qrxv2::compat::native;
using qrxv2::compat::NativeSocket;

constexpr int BOUND_MS = 10000;  // waits that end at once when the layer works

#ifdef __linux__
// Writes and reads in rounds until both ends have everything; blocking, without an event loop.
void exchange(QTcpSocket& from, QTcpSocket& to, const QByteArray& bytes) {
    from.write(bytes);
    ASSERT_TRUE(from.waitForBytesWritten(BOUND_MS));
    QByteArray got;
    while (got.size() < bytes.size()) {
        ASSERT_TRUE(to.waitForReadyRead(BOUND_MS));
        got += to.readAll();
    }
}
#endif

// A connected pair on loopback: the client's side and the unit's side.
struct Connection {
    QTcpServer server;
    QTcpSocket client;
    std::unique_ptr<QTcpSocket> unit;

    Connection() {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        EXPECT_TRUE(client.waitForConnected(BOUND_MS));
        EXPECT_TRUE(server.waitForNewConnection(BOUND_MS));
        unit.reset(server.nextPendingConnection());
    }
    NativeSocket client_handle() const { return NativeSocket(client.socketDescriptor()); }
    NativeSocket unit_handle() const { return NativeSocket(unit->socketDescriptor()); }
};

TEST(NativeSocket, PeerAddressNamesTheOtherEndAndNothingForAListener) {
    Connection c;
    ASSERT_TRUE(c.unit);
    const auto from_unit = native::peer_address(c.unit_handle());
    ASSERT_TRUE(from_unit.has_value());
    EXPECT_EQ(*from_unit, "127.0.0.1:" + std::to_string(c.client.localPort()));
    EXPECT_EQ(native::peer_address(c.client_handle()),
              "127.0.0.1:" + std::to_string(c.server.serverPort()));
    EXPECT_FALSE(native::peer_address(NativeSocket(c.server.socketDescriptor())).has_value());
}

// What a wait reports in each state of the stream: nothing yet, data, the peer's end.
TEST(NativeSocket, WaitSeesDataAndTheEndOfTheStream) {
    Connection c;
    ASSERT_TRUE(c.unit);
    EXPECT_EQ(native::wait(c.client_handle(), native::Readiness::Readable, 0), 0);
    EXPECT_GT(native::wait(c.client_handle(), native::Readiness::Writable, BOUND_MS), 0);

    c.unit->write("answer");
    ASSERT_TRUE(c.unit->waitForBytesWritten(BOUND_MS));
    EXPECT_GT(native::wait(c.client_handle(), native::Readiness::Readable, BOUND_MS), 0);
    ASSERT_TRUE(c.client.waitForReadyRead(BOUND_MS));
    EXPECT_EQ(c.client.readAll(), "answer");

    native::shutdown(c.unit_handle(), native::Direction::Sending);
    EXPECT_GT(native::wait(c.client_handle(), native::Readiness::Readable, BOUND_MS), 0);
}

// The simulated unit wakes a thread blocked on its own socket by shutting both directions.
TEST(NativeSocket, ShuttingBothDirectionsWakesAWaitingThread) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows wakes the waiting thread only once the peer closes in turn";
#endif
    Connection c;
    ASSERT_TRUE(c.unit);
    const NativeSocket socket = c.unit_handle();
    auto waiter = std::async(std::launch::async, [socket] {
        return native::wait(socket, native::Readiness::Readable, BOUND_MS);
    });
    native::shutdown(socket, native::Direction::Both);
    EXPECT_GT(waiter.get(), 0) << "the waiting thread was not woken";
}

// After a few request-and-answer rounds Linux treats the connection as interactive and delays its
// acknowledgements (hoping to send them with the next request); the call must take it out of
// that mode.
TEST(NativeSocket, InteractiveConnectionAcknowledgesAtOnceAfterTheCall) {
#ifndef __linux__
    GTEST_SKIP() << "only Linux reports whether a connection acknowledges at once";
#else
    Connection c;
    ASSERT_TRUE(c.unit);
    // Chunk and answer, as an upload goes.
    for (int round = 0; round < 20; ++round) {
        exchange(c.client, *c.unit, QByteArray(8192, 'c'));
        exchange(*c.unit, c.client, QByteArray(36, 'a'));
    }
    if (native::acknowledges_promptly(c.client_handle()))
        GTEST_SKIP() << "this kernel did not start delaying acknowledgements on the connection";
    native::acknowledge_promptly(c.client_handle());
    EXPECT_TRUE(native::acknowledges_promptly(c.client_handle()));
#endif
}

}  // namespace
