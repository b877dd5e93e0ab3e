// Prompt acknowledgements on a real loopback connection. After a few request-and-answer rounds
// Linux treats the connection as interactive and delays its acknowledgements (hoping to send
// them with the next request); the call must take it out of that mode.
#include "qrx_tools/qrxv2/proto/compat/tcp_acknowledgements.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

namespace {

// Writes and reads in rounds until both ends have everything; blocking, without an event loop.
void exchange(QTcpSocket& from, QTcpSocket& to, const QByteArray& bytes) {
    from.write(bytes);
    ASSERT_TRUE(from.waitForBytesWritten(10000));
    QByteArray got;
    while (got.size() < bytes.size()) {
        ASSERT_TRUE(to.waitForReadyRead(10000));
        got += to.readAll();
    }
}

TEST(TcpAcknowledgements, InteractiveConnectionAcknowledgesAtOnceAfterTheCall) {
#ifndef __linux__
    GTEST_SKIP() << "only Linux reports whether a connection acknowledges at once";
#else
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(client.waitForConnected(10000));
    ASSERT_TRUE(server.waitForNewConnection(10000));
    std::unique_ptr<QTcpSocket> unit(server.nextPendingConnection());
    const auto handle = qrxv2::compat::NativeSocket(client.socketDescriptor());

    // Chunk and answer, as an upload goes.
    for (int round = 0; round < 20; ++round) {
        exchange(client, *unit, QByteArray(8192, 'c'));
        exchange(*unit, client, QByteArray(36, 'a'));
    }
    if (qrxv2::compat::acknowledges_promptly(handle))
        GTEST_SKIP() << "this kernel did not start delaying acknowledgements on the connection";
    qrxv2::compat::acknowledge_promptly(handle);
    EXPECT_TRUE(qrxv2::compat::acknowledges_promptly(handle));
#endif
}

}  // namespace
