// The simulated mesh publishes its units' password, so it keeps to this machine: every service
// listens on 127.0.0.1 unless told otherwise, and a discovery responder told to hear the
// network's broadcasts but answer this machine alone (--discovery-local-only, the demo's fallback
// without a private network) sends nothing to another host.
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/compat/udp_socket.h"
#include "qrx_tools/qrxv2/proto/qsn/packet.h"
#include "support/mesh_behind_interface.h"
#include "support/private_network.h"
#include "support/qsn_peer.h"
#include "support/unitsim_process.h"

#include <gtest/gtest.h>
#include <QDeadlineTimer>
#include <QThread>

namespace {

using test::MeshBehindInterface;

// A query from this test's namespace, which the simulator behind mesh0 sees as another host.
class OtherHost {
public:
    OtherHost() { socket_.bind(QStringLiteral("10.77.0.1"), 0); }
    void ask() {
        const QByteArray query = test::QsnPeer::datagram("[]", 1);
        socket_.send_to(query.constData(), query.size(), MeshBehindInterface::MESH_ADDRESS,
                        qrxv2::qsn::LISTEN_PORT);
    }
    // The replies: the first waited for at most `first_seconds`, each further one briefly.
    int replies(double first_seconds) {
        int n = 0;
        char buf[2048];
        try {
            for (socket_.set_receive_timeout(first_seconds);; socket_.set_receive_timeout(0.3)) {
                socket_.receive_from(buf, sizeof buf);
                ++n;
            }
        } catch (const qrxv2::compat::TimeoutError&) {
        }
        return n;
    }

private:
    qrxv2::compat::UdpSocket socket_;
};

}  // namespace

// (Without the option the same simulator answers there: the two-network tests find it so.)
TEST(UnitsimExposure, ALocalOnlyResponderAnswersNoOtherHost) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    MeshBehindInterface mesh;
    const QString failed =
        mesh.start(test::mesh_of({test::mesh_unit("main", "master", "K7", "1.0",
                                                  {{"ip", MeshBehindInterface::MESH_ADDRESS}})}),
                   {"--discovery-bind", "0.0.0.0", "--discovery-local-only"});
    ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();
    OtherHost other;
    other.ask();
    // Ignored, and said so: the log line shows that the query arrived at all.
    QDeadlineTimer deadline(10000);
    while (!mesh.output().contains("not from this machine") && !deadline.hasExpired())
        QThread::msleep(50);
    EXPECT_TRUE(mesh.output().contains("not from this machine")) << mesh.output().toStdString();
    EXPECT_EQ(other.replies(0.3), 0) << mesh.output().toStdString();
}

// Without --bind the SSH servers and the responder are on loopback alone.
TEST(UnitsimExposure, EveryServiceIsOnLoopbackByDefault) {
    test::UnitsimOptions options;
    options.bind.clear();
    test::UnitsimProcess sim(test::mesh_of({test::mesh_unit("main", "master", "K7", "1.0")}),
                             options);
    sim.start();
    EXPECT_EQ(sim.count_lines(QStringLiteral("discovery listening on 127.0.0.1:")), 1)
        << sim.output_lines().join('\n').toStdString();
}
