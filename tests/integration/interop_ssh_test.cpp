// The client's SSH transport against real SSH servers of the kinds that units run (OpenSSH's
// sshd, Dropbear) standing as the unit's SSH server in front of the simulated unit's plain TCP
// management service on 127.0.0.1:20002: the owner logs in with a password as the 40-digit hex
// user, associates, gets a token and uploads a 10 MiB image intact; a server that comes back
// with another host key is refused before any password is sent.
#include "interop_namespace.h"
#include "interop_ssh_server.h"

#include "qrx_tools/qrxv2/application.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/qrx/client.h"
#include "qrx_tools/qrxv2/proto/qrx/constants.h"
#include "qrx_tools/qrxv2/proto/qrx/known_hosts.h"
#include "support/error_capture.h"
#include "support/qrx_files.h"
#include "support/temp_dir.h"
#include "support/unitsim_process.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

using interop::Privilege;
using interop::ServerKind;

namespace {

const QString LOOPBACK = QStringLiteral("127.0.0.1");
// Inside the private network every port is free; the management service must take 20002.
constexpr quint16 SERVER_PORT = 2222;
constexpr double SESSION_TIMEOUT = 30;
constexpr qint64 IMAGE_SIZE = qint64(10) << 20;

struct ServerCase {
    ServerKind kind;
    Privilege privilege;
};

// The simulated unit, reachable only through the SSH server: its management service on the
// namespace's 127.0.0.1:20002 over plain TCP (its own SSH server sits on a free port, unused).
class UnitBehindServer {
public:
    UnitBehindServer()
        : sim_(test::mesh_of(
              {test::mesh_unit(QStringLiteral("main"), QStringLiteral("master"),
                               QStringLiteral("K7"), QStringLiteral("1.0"),
                               {{"ip", LOOPBACK},
                                {"qrx_port", 0},
                                {"tcp_port", int(qrxv2::qrx::LISTEN_PORT)},
                                {"owner_email", interop::OWNER_EMAIL},
                                {"password", QStringLiteral("not-used-behind-the-server")},
                                {"reboot_seconds", 0}})})) {
        sim_.start();
    }
    test::UnitsimProcess& sim() { return sim_; }
    QString file(const QString& name) const {
        return QDir(sim_.state_dir()).filePath(QStringLiteral("main/") + name);
    }
    QJsonObject status() const {
        QFile f(file(QStringLiteral("status.json")));
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object()
                                           : QJsonObject();
    }

private:
    test::UnitsimProcess sim_;
};

class InteropSsh : public ::testing::TestWithParam<ServerCase> {
protected:
    // Inside the namespaces: skip when the server is not installed here.
    bool server_missing() const { return interop::server_program(GetParam().kind).isEmpty(); }
    std::unique_ptr<qrxv2::QRXApplication> open_session() {
        // Each server's keys are new: a store of the test's own records them.
        qrxv2::set_known_hosts_path(dir.file(QStringLiteral("known_hosts")));
        return std::make_unique<qrxv2::QRXApplication>(LOOPBACK, SERVER_PORT, interop::owner_user(),
                                                       interop::OWNER_PASSWORD, SESSION_TIMEOUT);
    }
    test::TempDir dir;
};

#define SKIP_WITHOUT_SERVER()                         \
    if (server_missing())                             \
    GTEST_SKIP() << interop::name_of(GetParam().kind) \
                 << " is not installed (Debian: openssh-server, dropbear-bin)"

TEST_P(InteropSsh, LoginAssociationTokenAndUploadArriveIntact) {
    INTEROP_IN_NAMESPACES(GetParam().privilege);
    SKIP_WITHOUT_SERVER();
    UnitBehindServer unit;
    interop::SshServer server(GetParam().kind, dir.path(), SERVER_PORT);
    server.start();

    const QString image = dir.file(QStringLiteral("image.bin"));
    ASSERT_TRUE(test::write_pattern_file(image, IMAGE_SIZE));
    std::unique_ptr<qrxv2::QRXApplication> session;
    ASSERT_NO_THROW(session = open_session()) << server.output().toStdString();
    ASSERT_TRUE(session->client().token().has_value());
    EXPECT_FALSE(session->client().token()->isEmpty());
    const auto reply = session->request(qrxv2::qrx::OPCODE_FORCE_UPGRADE, std::nullopt, image);
    session->close();

    const QJsonObject answer = QJsonDocument::fromJson(reply.value_or(QString()).toUtf8()).object();
    EXPECT_EQ(answer.value(QStringLiteral("error_code")).toInt(-1), 0) << reply->toStdString();
    const uint32_t crc = test::zlib_file_crc(image);
    EXPECT_EQ(QFileInfo(unit.file(QStringLiteral("firmware.bin"))).size(), IMAGE_SIZE);
    EXPECT_EQ(test::zlib_file_crc(unit.file(QStringLiteral("firmware.bin"))), crc);
    EXPECT_EQ(unit.status().value(QStringLiteral("outcome")).toString(),
              QStringLiteral("installed"));
    EXPECT_EQ(unit.status().value(QStringLiteral("image_crc32")).toDouble(), double(crc));
    EXPECT_TRUE(unit.sim().wait_for_line(QStringLiteral("association accepted")));
    EXPECT_TRUE(unit.sim().wait_for_line(QStringLiteral("token issued")));
    // The server saw the owner's password login and nothing of the password itself.
    EXPECT_FALSE(server.output().contains(QLatin1String(interop::OWNER_PASSWORD)));
}

TEST_P(InteropSsh, ChangedHostKeyIsRefused) {
    INTEROP_IN_NAMESPACES(GetParam().privilege);
    SKIP_WITHOUT_SERVER();
    UnitBehindServer unit;
    interop::SshServer server(GetParam().kind, dir.path(), SERVER_PORT);
    server.make_host_key(QStringLiteral("first_key"));
    server.start();
    ASSERT_NO_THROW(open_session()->close()) << server.output().toStdString();  // key recorded
    ASSERT_TRUE(unit.sim().wait_for_line(QStringLiteral("association accepted")));
    server.stop();

    server.make_host_key(QStringLiteral("second_key"));
    server.start();
    const std::string error = test::error_of<qrxv2::compat::HostKeyError>([&] { open_session(); });
    EXPECT_NE(error.rfind("<", 0), 0u) << error;  // neither another error nor none
    EXPECT_NE(error.find("127.0.0.1"), std::string::npos) << error;
    // Refused before the password went out: the second server logged no login, and the
    // management service met only the first session.
    const QString log = server.output();
    EXPECT_FALSE(log.contains(QStringLiteral("Accepted password")) ||
                 log.contains(QStringLiteral("auth succeeded")))
        << log.toStdString();
    EXPECT_EQ(unit.sim().count_lines(QStringLiteral("association accepted")), 1);
}

INSTANTIATE_TEST_SUITE_P(Servers, InteropSsh,
                         ::testing::Values(ServerCase{ServerKind::openssh, Privilege::real_root},
                                           ServerCase{ServerKind::dropbear,
                                                      Privilege::user_namespace}),
                         [](const ::testing::TestParamInfo<ServerCase>& info) {
                             return std::string(interop::name_of(info.param.kind));
                         });

}  // namespace
