// The management session through the SSH transport, against a real libssh server that bridges
// its "direct-tcpip" channel to the test peer.
#include "qrx_tools/qrxv2/application.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/qrx/client.h"
#include "qrx_tools/qrxv2/proto/qrx/transport_ssh.h"
#include "support/qrx_env.h"
#include "support/qrx_test_peer.h"
#include "support/ssh_test_server.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace qrxv2;

namespace {

const QString USER = QStringLiteral("3b7cd7a4d2b0c1e0f0a9b8c7d6e5f4a3b2c1d0e9");
const QString PASSWORD = QStringLiteral("s3cret pass");

class QrxSsh : public ::testing::Test {
protected:
    test::PrivateHome home;
    test::QrxTestPeer peer;
    test::SshTestServer server{{USER, PASSWORD, peer.port()}};
};

}  // namespace

TEST_F(QrxSsh, LoginAssociatesAndGetsToken) {
    QRXClient client("127.0.0.1", server.port(), 5);
    client.login(USER, PASSWORD);
    client.assoc();
    client.request_token();
    EXPECT_EQ(client.token(), QByteArray("tok-7f3a"));
    client.close();
    const auto records = peer.wait_for_sessions(1);
    EXPECT_EQ(records[0].assoc_req, 1);
    const auto channels = server.channels();
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0].destination, "127.0.0.1");
    EXPECT_EQ(channels[0].destination_port, 20002);
    EXPECT_EQ(channels[0].originator, "localhost");
    EXPECT_EQ(channels[0].originator_port, 7777);
}
