// The management session through the SSH transport, against a real libssh server that bridges
// its "direct-tcpip" channel to the test peer.
#include "qrx_tools/qrxv2/application.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/qrx/client.h"
#include "qrx_tools/qrxv2/proto/qrx/constants.h"
#include "qrx_tools/qrxv2/proto/qrx/transport_ssh.h"
#include "support/error_capture.h"
#include "support/qrx_env.h"
#include "support/qrx_files.h"
#include "support/qrx_test_peer.h"
#include "support/ssh_test_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <memory>
#include <thread>
#include <vector>

using namespace qrxv2;
using test::error_of;

namespace {

const QString USER = QStringLiteral("3b7cd7a4d2b0c1e0f0a9b8c7d6e5f4a3b2c1d0e9");
const QString PASSWORD = QStringLiteral("s3cret pass");

class QrxSsh : public ::testing::Test {
protected:
    // A session logged in, associated and holding a token.
    std::unique_ptr<QRXClient> open_session(uint16_t port) {
        // The steps build on each other: login opens the transport, assoc runs over it, and the
        // token is asked for last. If one throws, the unique_ptr destroys the client and the test
        // sees the exception.
        auto client = std::make_unique<QRXClient>("127.0.0.1", port, 5);
        client->login(USER, PASSWORD);
        client->assoc();
        client->request_token();
        return client;
    }
    // A store that does not exist yet reads as empty text, the same as an empty one.
    QString known_hosts_text() const {
        QFile f(home.known_hosts());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // The order of these members matters. The server's initialiser reads peer.port(), so the peer
    // must be built first; destruction runs backwards, so the server goes before the peer it
    // bridges to, and the home goes last.
    test::PrivateHome home;
    test::QrxTestPeer peer;
    test::SshTestServer server{{USER, PASSWORD, peer.port()}};
};

// Masking a file's permissions with these six bits gives 0 exactly when nobody but the owner has
// access.
constexpr auto GROUP_OR_OTHER = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                QFileDevice::WriteOther | QFileDevice::ExeOther;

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
    // Asserted rather than expected, because the lines below index element 0.
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0].destination, "127.0.0.1");
    EXPECT_EQ(channels[0].destination_port, 20002);
    // A "direct-tcpip" request names an originator besides its destination. The client sends a
    // fixed one, so these values do not depend on its local socket.
    EXPECT_EQ(channels[0].originator, "localhost");
    EXPECT_EQ(channels[0].originator_port, 7777);
}

TEST_F(QrxSsh, WrongPasswordIsRefused) {
    QRXClient client("127.0.0.1", server.port(), 5);
    EXPECT_THROW(client.login(USER, "not the password"), compat::SSHError);
    // A refused login leaves no transport behind in the client.
    EXPECT_EQ(client.transport(), nullptr);
    // A lower bound, so the test does not depend on how often the client offers the password
    // before giving up.
    EXPECT_GE(server.refused_logins(), 1);
    EXPECT_EQ(server.logins(), 0);
    EXPECT_TRUE(server.channels().empty());
}

TEST_F(QrxSsh, FirstKeyIsRecordedInAnOwnerOnlyStore) {
    EXPECT_FALSE(QFileInfo::exists(home.known_hosts()));
    // The returned session is dropped at once; what matters here is the entry that it leaves in
    // the store.
    open_session(server.port());
    ASSERT_TRUE(QFileInfo::exists(home.known_hosts()));
    EXPECT_EQ(QFile::permissions(home.known_hosts()) & GROUP_OR_OTHER, 0);
    EXPECT_EQ(QFile::permissions(QFileInfo(home.known_hosts()).path()) & GROUP_OR_OTHER, 0);
    // The known_hosts form for a port other than 22 is "[host]:port", followed by the key's type
    // and base64 text.
    const QString entry = QStringLiteral("[127.0.0.1]:%1 %2")
                              .arg(server.port())
                              .arg(QString(server.public_key_line()));
    EXPECT_TRUE(known_hosts_text().contains(entry)) << known_hosts_text().toStdString();
    open_session(server.port());  // the recorded key is accepted
    // Still one line: meeting a known key again must not append a duplicate.
    EXPECT_EQ(known_hosts_text().count('\n'), 1);
}

TEST_F(QrxSsh, ChangedKeyIsRefusedNamingTheHost) {
    struct Row {
        const char* name;
        test::SshKeyType type;
        const char* says;
    };
    const Row rows[] = {{"same type", test::SshKeyType::Ed25519, "has changed"},
                        {"another type", test::SshKeyType::Ecdsa, "another type"}};
    // Records the server's first key. No row accepts a replacement, so both rows are checked
    // against this same entry.
    open_session(server.port());
    const QString recorded = known_hosts_text();
    for (const auto& r : rows) {
        server.replace_host_key(r.type);
        // Taken afresh in each row, since the session above has already counted as a login; only
        // an unchanged number shows that this attempt sent no password.
        const int logins = server.logins();
        QRXClient client("127.0.0.1", server.port(), 5);
        const std::string message =
            error_of<compat::HostKeyError>([&] { client.login(USER, PASSWORD); });
        EXPECT_NE(message.find("127.0.0.1 (port " + std::to_string(server.port()) + ")"),
                  std::string::npos)
            << r.name << ": " << message;
        EXPECT_NE(message.find(r.says), std::string::npos) << r.name << ": " << message;
        EXPECT_EQ(server.logins(), logins) << r.name << ": no password is sent to a refused unit";
        EXPECT_EQ(known_hosts_text(), recorded) << r.name;
    }
}

namespace {

// OpenSSH's own fingerprint of a key in known_hosts form ("type base64"), or empty text where
// ssh-keygen is not installed.
QString openssh_fingerprint(const QByteArray& key) {
    // A missing tool gives empty text, which the caller takes as "nothing to compare". Failures
    // further down return a text in angle brackets instead, which equals no fingerprint and so
    // shows up in the failed comparison.
    const QString keygen = QStandardPaths::findExecutable(QStringLiteral("ssh-keygen"));
    if (keygen.isEmpty())
        return {};
    test::TempDir dir;
    QFile file(dir.file(QStringLiteral("key.pub")));
    if (!file.open(QIODevice::WriteOnly) || file.write(key + '\n') < 0)
        return QStringLiteral("<cannot write the key file>");
    // Closing flushes QFile's buffer; without it ssh-keygen, a separate process, could find the
    // file empty.
    file.close();
    QProcess run;
    run.start(keygen, {QStringLiteral("-l"), QStringLiteral("-E"), QStringLiteral("sha256"),
                       QStringLiteral("-f"), file.fileName()});
    if (!run.waitForFinished(30000))
        return QStringLiteral("<ssh-keygen did not end>");
    // "256 SHA256:... comment (ED25519)"
    return QString::fromUtf8(run.readAllStandardOutput()).split(QLatin1Char(' ')).value(1);
}

// The change that a session to `port` is refused with (empty when it is not refused so).
compat::HostKeyChange refused_change(uint16_t port, std::string* message = nullptr) {
    try {
        QRXClient client("127.0.0.1", port, 5);
        client.login(USER, PASSWORD);
    } catch (const compat::HostKeyError& e) {
        if (message)
            *message = e.what();
        return e.change();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "another error: " << e.what();
    }
    return {};
}

}  // namespace

// A unit that was reset comes back with a key of the same type, or of another; either way the
// refusal names the unit and both fingerprints as OpenSSH writes them, and once the owner
// accepts, that key (and no other) is recorded in place of the old one.
TEST_F(QrxSsh, ChangedKeyNamesBothFingerprintsAndAnAcceptedOneIsPinned) {
    open_session(server.port());
    // Another unit's line, which nothing here may touch.
    const QByteArray other = "[127.0.0.1]:1 " + server.public_key_line() + "\n";
    {
        QFile store(home.known_hosts());
        ASSERT_TRUE(store.open(QIODevice::Append));
        store.write(other);
    }
    const QString entry = QStringLiteral("[127.0.0.1]:%1 ").arg(server.port());
    for (const test::SshKeyType type : {test::SshKeyType::Ed25519, test::SshKeyType::Ecdsa}) {
        SCOPED_TRACE(type == test::SshKeyType::Ecdsa ? "another type" : "same type");
        const QByteArray recorded = server.public_key_line();
        server.replace_host_key(type);
        const QByteArray presented = server.public_key_line();
        const int logins = server.logins();

        std::string message;
        const compat::HostKeyChange change = refused_change(server.port(), &message);
        EXPECT_EQ(change.host, "127.0.0.1");
        EXPECT_EQ(change.port, server.port());
        EXPECT_EQ(change.new_key, presented.toStdString());
        EXPECT_EQ(change.recorded_fingerprint,
                  KnownHostsStore::fingerprint_of_key(recorded).toStdString());
        EXPECT_EQ(change.new_fingerprint,
                  KnownHostsStore::fingerprint_of_key(presented).toStdString());
        EXPECT_NE(change.recorded_fingerprint, change.new_fingerprint);
        // The message itself (what the updater prints) names both, in order.
        EXPECT_NE(message.find("(recorded " + change.recorded_fingerprint + ", now " +
                               change.new_fingerprint + ")"),
                  std::string::npos)
            << message;
        for (const auto& [key, fingerprint] : {std::pair{recorded, change.recorded_fingerprint},
                                               std::pair{presented, change.new_fingerprint}}) {
            EXPECT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << fingerprint;
            EXPECT_EQ(fingerprint.size(), 7u + 43u) << "unpadded base64 of 32 bytes";
            const QString openssh = openssh_fingerprint(key);
            if (!openssh.isEmpty()) {
                EXPECT_EQ(fingerprint, openssh.toStdString());
            }
        }
        EXPECT_EQ(server.logins(), logins) << "no password went to the changed unit";

        KnownHostsStore().replace_key(change);
        ASSERT_NO_THROW(open_session(server.port()));
        EXPECT_EQ(server.logins(), logins + 1);
        EXPECT_EQ(known_hosts_text(), QString(other) + entry + presented + "\n");
    }
    // The accepted key is pinned, not the next one met: yet another key is refused again.
    server.replace_host_key(test::SshKeyType::Ed25519);
    const QString pinned = known_hosts_text();
    EXPECT_FALSE(refused_change(server.port()).new_key.empty());
    EXPECT_EQ(known_hosts_text(), pinned);
}

TEST_F(QrxSsh, ReplacingAKeyNeedsAWholeKeyForAPlainHost) {
    open_session(server.port());
    const QString before = known_hosts_text();
    const std::string key = server.public_key_line().toStdString();
    // The key line is "type base64"; this keeps the part after the first blank, to be put behind a
    // wrong type below.
    const std::string blob = key.substr(key.find(' ') + 1);
    struct Row {
        const char* name;
        compat::HostKeyChange change;
    };
    // Each row spoils one part of an otherwise usable change: the key in the first four, the host
    // or port in the last three. An SSH key blob begins with its own type name, which is how a
    // false "ssh-rsa" label in front of it can be noticed.
    const Row rows[] = {
        {"no key", {"127.0.0.1", server.port(), "", "", ""}},
        {"a second line smuggled in",
         {"127.0.0.1", server.port(), "", "", key + "\n127.0.0.2 " + key}},
        {"a type the blob does not name", {"127.0.0.1", server.port(), "", "", "ssh-rsa " + blob}},
        {"not base64", {"127.0.0.1", server.port(), "", "", "ssh-ed25519 ***"}},
        {"a host with a blank", {"127.0.0.1 127.0.0.2", server.port(), "", "", key}},
        {"no host", {"", server.port(), "", "", key}},
        {"port 0", {"127.0.0.1", 0, "", "", key}},
    };
    for (const Row& r : rows) {
        EXPECT_THROW(KnownHostsStore().replace_key(r.change), compat::PreconditionError) << r.name;
        // A rejected change must leave the store as it was, so the checks have to come before any
        // writing.
        EXPECT_EQ(known_hosts_text(), before) << r.name;
    }
}

TEST_F(QrxSsh, TwoPortsOnOneAddressKeepTheirOwnKeys) {
    test::SshTestServer second({USER, PASSWORD, peer.port()});
    // The first round records both keys. The second finds them recorded, so it must neither be
    // refused, which would throw here, nor add lines; hence the count of 2 below.
    for (int round = 0; round < 2; ++round) {
        open_session(server.port());
        open_session(second.port());
    }
    const QString text = known_hosts_text();
    EXPECT_EQ(text.count('\n'), 2) << text.toStdString();
    EXPECT_TRUE(text.contains(QString(server.public_key_line())));
    EXPECT_TRUE(text.contains(QString(second.public_key_line())));
}

TEST_F(QrxSsh, UploadsArriveIntact) {
    test::TempDir dir;
    for (const qint64 size : {qint64(8157), qint64(10 * 1024 * 1024)}) {
        const QString path = dir.file(QString("image_%1.bin").arg(size));
        ASSERT_TRUE(test::write_pattern_file(path, size));
        QRXApplication app("127.0.0.1", server.port(), USER, PASSWORD, 30);
        const auto text = app.request(0xC407, std::nullopt, path);
        ASSERT_TRUE(text.has_value());
        const QJsonObject reply = QJsonDocument::fromJson(text->toUtf8()).object();
        EXPECT_EQ(reply.value("size").toDouble(), double(size));
        // JSON numbers are compared as doubles, which hold integers exactly up to 2^53, so a
        // 32-bit checksum loses nothing.
        EXPECT_EQ(reply.value("crc32").toDouble(), double(test::zlib_file_crc(path)));
    }
}

TEST_F(QrxSsh, FacadeFailsOnARefusedLogin) {
    // The constructor itself logs in, so a wrong password surfaces as an exception and no
    // half-made application remains.
    EXPECT_THROW(QRXApplication("127.0.0.1", server.port(), USER, "wrong", 2), compat::SSHError);
    QRXApplication app("127.0.0.1", server.port(), USER, PASSWORD, 2);
    EXPECT_EQ(app.client().token(), QByteArray("tok-7f3a"));
    EXPECT_EQ(app.client().tid(), 1);
    app.close();
    // Closing a second time must do nothing and leave the transport null.
    app.close();
    EXPECT_EQ(app.client().transport(), nullptr);
}

TEST_F(QrxSsh, StalledUnitEndsTheReceiveAfterTheIdleLimit) {
    test::QrxPeerOptions options;
    options.behaviour.silent_after = 0;
    test::QrxTestPeer stalled(options);
    test::SshTestServer to_stalled({USER, PASSWORD, stalled.port()});
    QRXClient client("127.0.0.1", to_stalled.port(), 5);
    client.login(USER, PASSWORD);
    // The pointer form of the cast yields null for another kind of transport, which the assertion
    // reports; the reference form used in other tests would throw.
    auto* ssh = dynamic_cast<QRXTransportSSH*>(client.transport());
    ASSERT_NE(ssh, nullptr);
    EXPECT_EQ(ssh->idle_limit(), 5);  // the session's time-out, outside an upload
    // Lowered only after the login, which thus keeps the full 5 s, while the stall below ends
    // after half a second.
    ssh->set_idle_limit(0.5);
    // The association must still be answered; only the token request meets the silence. A time-out
    // here would escape and fail the test.
    client.assoc();
    EXPECT_THROW(client.request_token(), compat::TimeoutError);
}

// An upload's answer may take the unit longer than the session's time-out (it writes its
// flash); only the session's own exchanges are bounded by that time-out.
TEST_F(QrxSsh, UploadAnswerMayTakeLongerThanTheSessionTimeOut) {
    test::QrxPeerOptions options;
    // The delay applies to the upgrade alone. Opening the session also requests a token through
    // this callback, and that answer has to come within the session's 1 s, while the upgrade's 1.5
    // s deliberately exceeds it.
    options.behaviour.reply = [](uint32_t opcode, const test::QrxRequestSeen&) -> QByteArray {
        if (opcode == qrx::OPCODE_FORCE_UPGRADE) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            return R"({"error_code": 0})";
        }
        return "tok-7f3a";
    };
    test::QrxTestPeer busy(options);
    test::SshTestServer to_busy({USER, PASSWORD, busy.port()});
    QRXApplication app("127.0.0.1", to_busy.port(), USER, PASSWORD, 1);
    EXPECT_EQ(app.request(qrx::OPCODE_FORCE_UPGRADE, QJsonValue(QStringLiteral("image"))),
              QStringLiteral(R"({"error_code": 0})"));
    // Outside the upload the session's time-out holds again.
    EXPECT_EQ(dynamic_cast<QRXTransportSSH&>(*app.client().transport()).idle_limit(), 1);
}

TEST_F(QrxSsh, SlowButSteadyUnitIsNeverCutOff) {
    test::QrxPeerOptions options;
    options.drip = std::chrono::milliseconds(25);  // an answer of 36 bytes takes about 0.9 s
    test::QrxTestPeer dripping(options);
    test::SshTestServer to_dripping({USER, PASSWORD, dripping.port()});
    QRXClient client("127.0.0.1", to_dripping.port(), 5);
    client.login(USER, PASSWORD);
    // The whole answer takes longer than this limit (36 bytes at 25 ms each are 0.9 s), but each
    // gap between bytes is far shorter. The session survives only if the limit counts silence, not
    // the total time.
    dynamic_cast<QRXTransportSSH&>(*client.transport()).set_idle_limit(0.5);
    client.assoc();
    client.request_token();
    EXPECT_EQ(client.token(), QByteArray("tok-7f3a"));
}

#ifdef __linux__
// libssh would read the user's ~/.ssh/config (found through the password database, not $HOME)
// and /etc/ssh/ssh_config. The child below runs in a private mount namespace in which both hold
// settings that break every connection; it connects all the same.
TEST(QrxSshConfig, UserAndSystemConfigurationAreNotRead) {
    const QString unshare = QStandardPaths::findExecutable("unshare");
    if (unshare.isEmpty())
        GTEST_SKIP() << "unshare is not available";
    test::TempDir dir;
    // Each setting is enough to spoil a connection: a wrong port, a proxy command that exits at
    // once, and a key exchange that does not exist. If either file were read, the child could not
    // connect.
    const QByteArray hostile =
        "Host *\n    Port 1\n    ProxyCommand false\n    KexAlgorithms no-such-kex\n";
    QDir().mkpath(dir.file("root/.ssh"));
    for (const QString& name : {dir.file("root/.ssh/config"), dir.file("ssh_config")}) {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(hostile);
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Tells the child test that it runs in the prepared namespace; in an ordinary run the variable
    // is absent and that test skips itself.
    env.insert("SARN_QRX_CONFIG_CHILD", "1");
    env.insert("HOME", "/root");
    child.setProcessEnvironment(env);
    // unshare and mount complain on standard error, and the search for their messages below reads
    // a single merged output.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // $1 is the directory to lay over /root, $2 the hostile ssh_config, $3 the test program. A
    // bind mount needs an existing target, so a system without /etc/ssh/ssh_config skips the
    // second one. The filter matches only the child's suite, so this test does not start itself
    // again, and exec makes the test program's exit code the one seen here.
    const QString script =
        "mount --bind \"$1\" /root && { [ ! -e /etc/ssh/ssh_config ] || mount --bind \"$2\" "
        "/etc/ssh/ssh_config; } "
        "&& exec \"$3\" --gtest_filter=QrxSshConfigChild.*";
    // -r maps the current user to root and -m gives a mount namespace of its own, so the mounts
    // stay invisible outside and vanish with the child. The word "sh" after the script fills $0.
    // The program's path is resolved here, because /proc/self in the child would name another
    // process.
    child.start(unshare, {"-rm", "sh", "-c", script, "sh", dir.file("root"), dir.file("ssh_config"),
                          QFileInfo("/proc/self/exe").symLinkTarget()});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QByteArray output = child.readAll();
    // A system that forbids such namespaces says nothing about the configuration, so the test is
    // skipped rather than failed.
    if (output.contains("Operation not permitted") || output.contains("unshare failed")) {
        GTEST_SKIP() << "no private mount namespace here: " << output.toStdString();
    }
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // The exit code alone is not enough: a run whose only test was skipped also ends with 0.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

TEST(QrxSshConfigChild, ConnectsAsIfNoConfigurationExisted) {
    if (!qEnvironmentVariableIsSet("SARN_QRX_CONFIG_CHILD"))
        GTEST_SKIP() << "runs inside the test above";
    // Shows that the hostile file really is in place; without it a successful connection would
    // prove nothing.
    ASSERT_TRUE(QFile::exists("/root/.ssh/config"));
    test::PrivateHome home;
    test::QrxTestPeer peer;
    test::SshTestServer server({USER, PASSWORD, peer.port()});
    QRXClient client("127.0.0.1", server.port(), 5);
    client.login(USER, PASSWORD);
    client.assoc();
    client.request_token();
    EXPECT_EQ(client.token(), QByteArray("tok-7f3a"));
}
#endif

// The update run's shape: one upload thread per unit, each with its own session, all meeting
// their units for the first time at once.
TEST_F(QrxSsh, ParallelUploadsToNewUnits) {
    test::TempDir dir;
    const QString path = dir.file("image.bin");
    ASSERT_TRUE(test::write_pattern_file(path, 100000));
    const uint32_t crc = test::zlib_file_crc(path);
    constexpr int UNITS = 4;
    std::vector<std::unique_ptr<test::SshTestServer>> units;
    for (int i = 0; i < UNITS; ++i) {
        // Each server listens on its own port, so each is a new entry for the shared store, while
        // all of them bridge to the one peer.
        units.push_back(std::make_unique<test::SshTestServer>(
            test::SshServerOptions{USER, PASSWORD, peer.port()}));
    }
    // Sized before the threads start, so the elements never move and each thread writes only its
    // own; no lock is needed.
    std::vector<QString> replies(UNITS);
    std::vector<std::string> errors(UNITS);
    std::vector<std::thread> threads;
    for (int i = 0; i < UNITS; ++i) {
        // The index is captured by value because the loop goes on changing it. What is captured by
        // reference outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            try {
                QRXApplication app("127.0.0.1", units[i]->port(), USER, PASSWORD, 30);
                replies[i] = app.request(0xC407, std::nullopt, path).value_or(QString());
            } catch (const std::exception& e) {
                // An exception leaving a thread's function would end the whole program, so its
                // text is kept and checked after the join.
                errors[i] = e.what();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < UNITS; ++i) {
        EXPECT_EQ(errors[i], "") << i;
        EXPECT_EQ(QJsonDocument::fromJson(replies[i].toUtf8()).object().value("crc32").toDouble(),
                  double(crc))
            << i;
    }
    const QString text = known_hosts_text();
    // One line for each unit: sessions recording their keys at the same moment must not overwrite
    // one another's entries.
    EXPECT_EQ(text.count('\n'), UNITS) << text.toStdString();
    for (const auto& u : units) EXPECT_TRUE(text.contains(QString(u->public_key_line())));
}
