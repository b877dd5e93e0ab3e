// The simulated unit's SSH server and management service in their own process, met by the
// client library over real SSH on loopback: login, uploads, every injected fault, host keys,
// many clients at once, the simulated reboot and a clean stop.
#include "qrx_tools/qrxv2/application.h"
#include "qrx_tools/qrxv2/proto/common/crc32.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/error/errors.h"
#include "qrx_tools/qrxv2/proto/qrx/client.h"
#include "qrx_tools/qrxv2/proto/qrx/constants.h"
#include "qrx_tools/qrxv2/proto/qrx/packet.h"
#include "qrx_tools/qrxv2/proto/qrx/transport_ssh.h"
#include "support/error_capture.h"
#include "support/qrx_env.h"
#include "support/qrx_files.h"
#include "support/qsn_peer.h"
#include "support/temp_dir.h"
#include "support/unitsim_process.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace qrxv2;
using test::error_of;
using test::mesh_of;
using test::mesh_unit;

namespace {

const QString LOOPBACK = QStringLiteral("127.0.0.1");
const QString OWNER_EMAIL = QStringLiteral("owner@example.com");
// Several tests search the simulator's whole output for this text, so it must stay a string that
// no ordinary log line would contain.
const QString PASSWORD = QStringLiteral("unit-secret");
constexpr uint16_t UPGRADE = qrx::OPCODE_FORCE_UPGRADE;
// The payload of one full upload packet. Image sizes in the tests are built from it: CHUNK + 1
// needs two packets, 3 * CHUNK three. The number also appears as plain text in expected messages
// ("Sent 8156", "interrupted after 8156 bytes"), which have to change along with it.
constexpr int CHUNK = 8156;

// The account a unit expects is the SHA-1 of the owner's e-mail address as 40 lower-case hex
// digits; the address itself is refused as a login name.
QString user_of(const QString& email) {
    return QString::fromLatin1(
        QCryptographicHash::hash(email.toUtf8(), QCryptographicHash::Sha1).toHex());
}
// Has to stay below OWNER_EMAIL: namespace-scope objects of one source file are constructed in the
// order they are written, and this one reads the other.
const QString USER = user_of(OWNER_EMAIL);

// "<no error>", or the message of whatever the call threw.
std::string outcome_of(const std::function<void()>& call) {
    // Only exceptions derived from std::exception become text. Thread bodies below run their work
    // through this function, because an exception that leaves a thread's function ends the whole
    // test process.
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// A unit on a free SSH port of the loopback address that reboots in no time, unless `more`
// says otherwise.
QJsonObject unit(const QString& name, const QJsonObject& faults = {},
                 const QJsonObject& more = {}) {
    // Each unit gets the owner and the password, slaves included, so the same USER and PASSWORD
    // log in to whichever unit a test picks.
    QJsonObject keys{{"ip", LOOPBACK},       {"qrx_port", 0},       {"owner_email", OWNER_EMAIL},
                     {"password", PASSWORD}, {"reboot_seconds", 0}, {"faults", faults}};
    // Inserted last, and inserting an existing key replaces its value: {"reboot_seconds", 20} in
    // `more` overrides the 0 above. A "faults" entry in `more` would replace the whole `faults`
    // argument, not merge with it.
    for (auto it = more.begin(); it != more.end(); ++it) keys.insert(it.key(), it.value());
    // The name decides the role: "main" makes the master, whatever else is passed makes a slave.
    return mesh_unit(name, name == "main" ? "master" : "slave", "K7", "1.0", keys);
}

// A running simulator, with the ports its units were given.
class Mesh {
public:
    // Starts the process and learns the ports from its output, since units configured with port 0
    // have no port known beforehand. It relies on the listening lines being in the output by the
    // time start() returns; a unit whose line is absent simply has no map entry.
    explicit Mesh(const QList<QJsonObject>& units, test::UnitsimOptions options = {})
        : sim(mesh_of(units), options) {
        sim.start();
        static const QRegularExpression ssh(QStringLiteral("^(\\S+): ssh listening on .*:(\\d+),"));
        static const QRegularExpression tcp(
            QStringLiteral("^(\\S+): management over TCP on .*:(\\d+)$"));
        for (const QString& line : sim.output_lines()) {
            if (const auto m = ssh.match(line); m.hasMatch())
                ssh_ports[m.captured(1)] = quint16(m.captured(2).toUInt());
            if (const auto m = tcp.match(line); m.hasMatch())
                tcp_ports[m.captured(1)] = quint16(m.captured(2).toUInt());
        }
    }

    // Every run must end by itself, cleanly (a sanitizer's report would make it fail).
    ~Mesh() {
        // A test that has already stopped the simulator itself is not checked twice. The
        // expectations inside stop() are non-fatal, so they can also run from this destructor and
        // still mark the test as failed.
        if (!stopped_)
            stop();
    }
    // Ends the simulator and checks both its exit and its error output. Tests call it directly
    // when the stop is what they examine; otherwise the destructor does.
    bool stop() {
        // Set before the work so that the destructor leaves the process alone from here on.
        stopped_ = true;
        const bool clean = sim.stop();
        // Read only after the process has been stopped, because a sanitizer may print its report
        // as the program exits.
        const QString errors = sim.error_output();
        EXPECT_TRUE(clean) << errors.toStdString();
        EXPECT_FALSE(errors.contains("Sanitizer")) << errors.toStdString();
        return clean;
    }

    // Throws std::out_of_range for a unit that logged no SSH port, instead of handing out port 0.
    // It only reads the map, which no one changes after the constructor, so the upload threads can
    // call it side by side.
    quint16 port(const QString& name) const { return ssh_ports.at(name); }
    QString unit_file(const QString& name, const QString& file) const {
        return QDir(sim.state_dir()).filePath(name + "/" + file);
    }
    // Gives an empty object when the file cannot be opened or does not parse. Callers therefore
    // read numbers with a default of -1, as in toInt(-1), so that a missing field cannot pass for
    // a real 0.
    QJsonObject status(const QString& name) const {
        QFile f(unit_file(name, "status.json"));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }
    // Sorted by name, so tests can compare the whole folder with a fixed list; a leftover partial
    // image would show up as an extra entry. Subfolders and hidden files are not listed.
    QStringList unit_files(const QString& name) const {
        return QDir(QDir(sim.state_dir()).filePath(name)).entryList(QDir::Files, QDir::Name);
    }

    test::UnitsimProcess sim;
    // Both maps are keyed by unit name and filled once, in the constructor. A unit appears in
    // tcp_ports only if it logged a management port over TCP.
    std::map<QString, quint16> ssh_ports;
    std::map<QString, quint16> tcp_ports;

private:
    bool stopped_ = false;
};

// The assistant's upload: a session of its own, the image pushed from the file, the JSON reply.
QJsonObject upload(quint16 port, const QString& image) {
    // The constructor already performs the login, so bad credentials or an unreachable unit throw
    // here, before the image is touched.
    QRXApplication app(LOOPBACK, port, USER, PASSWORD, 30);
    const auto reply = app.request(UPGRADE, std::nullopt, image);
    app.close();
    // No reply, or one that is not JSON, becomes an empty object. Callers ask for error_code with
    // a default of -1, so such an upload is not taken for a success.
    return QJsonDocument::fromJson(reply.value_or(QString()).toUtf8()).object();
}

// Checks that the unit stored exactly the file and says so in its status file.
void expect_installed(const Mesh& mesh, const QString& name, const QString& image) {
    // Runs right after the reply has come, with no wait in between, so it also holds the unit to
    // having written the image and its status by then.
    QFile source(image);
    const qint64 size = source.size();
    const uint32_t crc = test::zlib_file_crc(image);
    EXPECT_EQ(QFileInfo(mesh.unit_file(name, "firmware.bin")).size(), size);
    EXPECT_EQ(test::zlib_file_crc(mesh.unit_file(name, "firmware.bin")), crc);
    const QJsonObject st = mesh.status(name);
    EXPECT_EQ(st.value("outcome").toString(), "installed");
    // Compared as doubles because a CRC-32 can reach 4294967295, beyond the range of int, for
    // which toInt() would return its default. A double holds each 32-bit value exactly.
    EXPECT_EQ(st.value("bytes_received").toDouble(), double(size));
    EXPECT_EQ(st.value("image_crc32").toDouble(), double(crc));
    // The full list, not just the presence of firmware.bin: nothing temporary may remain beside
    // the stored image.
    EXPECT_EQ(mesh.unit_files(name), (QStringList{"firmware.bin", "host_key", "status.json"}));
}

// GoogleTest builds a new fixture for each test, so each begins with an empty known-hosts store.
// Without that, a port reused by a later test's unit, with another key, would look to the client
// like a host whose key has changed.
class UnitsimSsh : public ::testing::Test {
protected:
    // The file is named after its size, so a second call with the same size in one test rewrites
    // the same path. EXPECT is used because the fatal ASSERT form cannot stand in a function that
    // returns a value.
    QString image(qint64 size) {
        const QString path = files.file(QStringLiteral("image-%1.bin").arg(size));
        EXPECT_TRUE(test::write_pattern_file(path, size));
        return path;
    }
    test::PrivateHome home;  // the client's known-hosts store lives here
    test::TempDir files;
};

}  // namespace

// One unit takes five uploads in a row, which works because unit() sets its reboot to 0 seconds.
// The sizes sit on the edges of the chunking: nothing, one byte, exactly one chunk, one byte into
// a second chunk, and 10 MiB, which is 1286 chunks with 5300 bytes in the last.
TEST_F(UnitsimSsh, UploadsOfEverySizeArriveIntact) {
    Mesh mesh({unit("main")});
    for (qint64 size : {qint64(0), qint64(1), qint64(CHUNK), qint64(CHUNK + 1), qint64(10) << 20}) {
        SCOPED_TRACE(size);
        const QString path = image(size);
        QElapsedTimer clock;
        clock.start();
        const QJsonObject reply = upload(mesh.port("main"), path);
        // Covers the whole session, login and close included, so the printed rate is somewhat
        // lower than that of the transfer alone. It is only reported; no expectation depends on
        // it.
        const double seconds = clock.nsecsElapsed() / 1e9;
        EXPECT_EQ(reply.value("error_code").toInt(-1), 0);
        expect_installed(mesh, "main", path);
        // Small images are left out of the report, as their time is mostly that of setting up the
        // session.
        if (size >= (1 << 20)) {
            std::printf("measured: %lld-byte upload over SSH took %.2f s (%.1f MiB/s)\n",
                        static_cast<long long>(size), seconds, size / seconds / (1 << 20));
        }
    }
    EXPECT_TRUE(mesh.sim.wait_for_lines("upgrade installed", 5));
    for (const QString& line : mesh.sim.output_lines()) EXPECT_FALSE(line.contains(PASSWORD));
}

TEST_F(UnitsimSsh, WrongCredentialsAreRefused) {
    // The second unit's password is empty. A client that sends an empty password matches it
    // literally and must still be refused.
    Mesh mesh({unit("main"), unit("blank", {}, {{"password", ""}})});
    const quint16 port = mesh.port("main");
    struct Case {
        const char* name;
        QString user;
        QString password;
        quint16 port;
    };
    for (const Case& c : {Case{"wrong password", USER, "not it", port},
                          Case{"another account", user_of("someone@example.com"), PASSWORD, port},
                          Case{"e-mail instead of its digest", OWNER_EMAIL, PASSWORD, port},
                          Case{"unit without a password", USER, "", mesh.port("blank")}}) {
        // Constructing the application is enough, since its constructor logs in. The four cases
        // must give the same message apart from the port, so the client is not told whether the
        // account or the password was wrong.
        EXPECT_EQ(error_of<compat::SSHError>(
                      [&] { QRXApplication(LOOPBACK, c.port, c.user, c.password, 10); }),
                  "password login to 127.0.0.1:" + std::to_string(c.port) + " was refused")
            << c.name;
    }
    // The right account still gets in, and nothing of the password reached the log.
    EXPECT_NO_THROW(QRXApplication(LOOPBACK, port, USER, PASSWORD, 10));
    for (const QString& line : mesh.sim.output_lines()) EXPECT_FALSE(line.contains(PASSWORD));
}

// Each fault, injected into a unit, reaches the client as its documented error. The client runs
// the assistant's steps: login, association, token, upload of two chunks.
struct FaultCase {
    // One row: the fault given to the unit as JSON text, and the error the client must end with.
    // `capture` fixes the expected exception type, as error_of<T>, and `message` the exact text
    // where it is known.
    const char* name;
    const char* faults;
    test::ErrorCapture capture;
    std::string message;  // empty: any message
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay in the one
// where FaultCase is declared.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

// Uses WithParamInterface rather than TestWithParam because UnitsimSsh is already a
// ::testing::Test, and a second such base would make the class ambiguous.
class UnitsimFault : public UnitsimSsh, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UnitsimFault, ClientGetsItsDocumentedError) {
    const FaultCase& c = GetParam();
    Mesh mesh({unit("main", QJsonDocument::fromJson(c.faults).object())});
    // Two chunks, the second of one byte, so that a fault set on the second answer, or on what
    // follows the first chunk, has something to act on.
    const QString path = image(CHUNK + 1);
    const std::string got = c.capture([&] {
        QRXClient client(LOOPBACK, mesh.port("main"), 10);
        client.login(USER, PASSWORD);
        // A silent unit must end the wait with an error in good time, not after 200 s.
        dynamic_cast<QRXTransportSSH&>(*client.transport()).set_idle_limit(2);
        client.assoc();
        client.request_token();
        const auto reply = client.request(UPGRADE, std::nullopt, path);
        // An upgrade error arrives as an ordinary reply and throws nothing, so it is turned into
        // an exception that the row's capture can report. A reply without error_code counts as 0
        // here; the row then ends in "<no error>" and fails, because each row expects an error.
        if (QJsonDocument::fromJson(reply.value_or("")).object().value("error_code").toInt() != 0) {
            throw std::runtime_error("upgrade reply: " + reply.value_or("").toStdString());
        }
    });
    if (c.message.empty()) {
        // Tests only the first character: a marker such as "<no error>" starts with "<", a real
        // message does not.
        EXPECT_EQ(got.rfind("<", 0), std::string::npos) << got;
    } else {
        EXPECT_EQ(got, c.message);
    }
    // The unit survives whatever happened and serves the next client.
    if (std::string(c.name) != "refuse_login") {
        // With refuse_login the client gets no further than the login, so there is no management
        // stream whose closing could be logged.
        EXPECT_TRUE(mesh.sim.wait_for_line("management stream closed"));
    }
}

// The messages follow from the row's numbers and the image. For wrong_ack_cursor the client has
// sent one chunk, 8156 bytes, and is told 8157; for wrong_tid it expects transaction 1 and gets 2.
// The row names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Faults, UnitsimFault,
    ::testing::Values(
        FaultCase{"refuse_login", R"({"refuse_login": true})", error_of<compat::SSHError>, ""},
        FaultCase{"reject_association", R"({"reject_association": 4})",
                  error_of<CtrlCodeMismatchError>,
                  "Control code mismatched. Expected 02, but received 03, with reason 4"},
        FaultCase{"close_after_chunk", R"({"close_after_chunk": {"chunk": 1, "opcode": 50183}})",
                  error_of<ConnectionError>, "Connection was closed"},
        FaultCase{"wrong_checksum", R"({"wrong_checksum": {"answer": 1, "opcode": 50183}})",
                  error_of<ChecksumError>, ""},
        FaultCase{"wrong_tid", R"({"wrong_tid": {"answer": 2, "opcode": 50183}})",
                  error_of<CorruptedPacketError>,
                  "Received corrupted packet. Transaction ID mismatched. 1 != 2"},
        FaultCase{"wrong_ack_cursor", R"({"wrong_ack_cursor": {"answer": 1, "opcode": 50183}})",
                  error_of<CorruptedPacketError>,
                  "Received corrupted packet. Sent 8156 but server received 8157"},
        FaultCase{"early_pull_answer", R"({"early_pull_answer": {"answer": 1, "opcode": 50183}})",
                  error_of<CorruptedPacketError>,
                  "Received corrupted packet. Server replied before receiving all data"},
        FaultCase{"unknown_business_flags", R"({"unknown_business_flags": 2})",
                  error_of<CorruptedPacketError>,
                  "Received corrupted packet. Business flags 01 unrecognized"},
        FaultCase{"management_error", R"({"management_error": {"answer": 3, "code": 7}})",
                  error_of<ManagementError>, "Recevied packet with management error 7"},
        FaultCase{"business_error", R"({"business_error": {"answer": 1, "code": 9}})",
                  error_of<BusinessError>, "Received packet with business error 9"},
        FaultCase{"silent_from_start", R"({"silent": true})", error_of<compat::TimeoutError>, ""},
        FaultCase{"silent_mid_upload", R"({"silent": {"answer": 2, "opcode": 50183}})",
                  error_of<compat::TimeoutError>, ""},
        FaultCase{"upgrade_error",
                  R"({"upgrade_error": {"error_code": 12, "message": "flash worn out"}})",
                  error_of<std::runtime_error>,
                  R"(upgrade reply: {"error_code":12,"message":"flash worn out"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A main unit whose SSH server works but whose management service never answers: the
// session's set-up (association, token) waits no longer than the session's time-out, whatever
// the bound for an upload's answers, so the login window gives its verdict in seconds.
TEST_F(UnitsimSsh, SessionSetUpWaitsNoLongerThanTheSessionTimeOut) {
    struct Row {
        const char* name;
        const char* faults;
    };
    for (const Row& row : {Row{"association_never_answered", R"({"silent": true})"},
                           Row{"token_never_answered", R"({"silent": 1})"}}) {
        SCOPED_TRACE(row.name);
        Mesh mesh({unit("main", QJsonDocument::fromJson(row.faults).object())});
        // The last argument is the session's time-out in seconds, and the message must quote it.
        const std::string got =
            outcome_of([&] { QRXApplication(LOOPBACK, mesh.port("main"), USER, PASSWORD, 2); });
        // The text is matched with its spaces, so a wait of 20 or 200 seconds would not pass for
        // one of 2. The limit is read from the message; no clock is compared.
        EXPECT_NE(got.find(" for 2 s"), std::string::npos) << got;
    }
}

// The delay lies far below the 30 seconds that upload() allows, so late answers alone must not
// turn into an error or damage the image.
TEST_F(UnitsimSsh, SlowUnitStillCompletes) {
    Mesh mesh({unit("main", {{"slow_answer_ms", 150}})});
    const QString path = image(3 * CHUNK);
    EXPECT_EQ(upload(mesh.port("main"), path).value("error_code").toInt(-1), 0);
    expect_installed(mesh, "main", path);
}

TEST_F(UnitsimSsh, HostKeyIsKeptAcrossRunsAndAChangedOneIsRefused) {
    // One port and one state folder for three runs, so the client sees the same host each time.
    quint16 port = 0;
    {
        // Lets the system pick a free port. The listener lives in a block of its own because it
        // must have let go of the port before the simulator binds it.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    // Declared before the simulators, so the folder with the host key outlives each of them.
    test::TempDir state;
    test::UnitsimOptions options;
    options.extra_args = QStringList{"--state-dir", state.path()};
    // Each call is a complete login, and so a fresh check of the unit's host key against the
    // client's store.
    auto open = [&] { QRXApplication(LOOPBACK, port, USER, PASSWORD, 10); };

    {
        // Each run has its own block: the destructor stops the simulator and frees the port that
        // the next one needs.
        Mesh first({unit("main", {}, {{"qrx_port", port}})}, options);
        // An ASSERT, because the later steps mean nothing unless the first key was recorded.
        ASSERT_EQ(outcome_of(open), "<no error>");  // the key is recorded
    }
    {
        Mesh again({unit("main", {}, {{"qrx_port", port}})}, options);
        EXPECT_EQ(outcome_of(open), "<no error>");
    }
    {
        Mesh changed({unit("main", {{"new_host_key", true}}, {{"qrx_port", port}})}, options);
        // Only a HostKeyError counts; a failure to connect or to log in would not show that the
        // key was compared.
        const std::string error = error_of<compat::HostKeyError>(open);
        EXPECT_NE(error.find("has changed"), std::string::npos) << error;
    }
    // The fault's key was never stored: the unit's own key is accepted again afterwards.
    Mesh after({unit("main", {}, {{"qrx_port", port}})}, options);
    // This also shows that the client kept the first key: had it recorded the changed one, the
    // unit's own key would now be the one refused.
    EXPECT_EQ(outcome_of(open), "<no error>");
}

// Raw libssh: the product's client only ever asks for the one channel, so the refusals are
// checked at the SSH level.
TEST_F(UnitsimSsh, OnlyTheManagementChannelIsGranted) {
    Mesh mesh({unit("main")});
    const int port = mesh.port("main");
    // A file of its own inside the private home, so the raw sessions touch neither the user's
    // known hosts nor the store used by the client library.
    const QByteArray known_hosts = QFile::encodeName(QDir(home.home()).filePath("raw_known_hosts"));
    auto connect = [&] {
        ssh_session session = ssh_new();
        // libssh reads this option through a pointer to long, so the variable's type matters as
        // much as its value.
        long timeout = 10;
        ssh_options_set(session, SSH_OPTIONS_HOST, "127.0.0.1");
        ssh_options_set(session, SSH_OPTIONS_PORT, &port);
        ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
        ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, known_hosts.constData());
        EXPECT_EQ(ssh_connect(session), SSH_OK) << ssh_get_error(session);
        // The session belongs to the caller, who has to disconnect and free it.
        return session;
    };
    auto open_forward = [](ssh_session session, const char* host, int to_port) {
        ssh_channel ch = ssh_channel_new(session);
        // The host and port after `to_port` only name where the connection claims to come from;
        // the unit is to decide on the destination alone.
        const bool granted =
            ssh_channel_open_forward(ch, host, to_port, "localhost", 7777) == SSH_OK;
        if (!granted)
            ssh_channel_free(ch);  // a granted one stays open till the session ends
        return granted;
    };

    // Without a login not even the management channel is granted.
    ssh_session anonymous = connect();
    // The very destination that is granted after the login below, so the missing login is the only
    // reason left for the refusal.
    EXPECT_FALSE(open_forward(anonymous, "127.0.0.1", 20002));
    ssh_disconnect(anonymous);
    ssh_free(anonymous);

    ssh_session session = connect();
    ASSERT_EQ(
        ssh_userauth_password(session, USER.toUtf8().constData(), PASSWORD.toUtf8().constData()),
        SSH_AUTH_SUCCESS);
    struct Case {
        const char* host;
        int port;
        bool granted;
    };
    // The order of the rows matters. The fifth is granted and stays open, so the sixth, which asks
    // for the same destination, shows that a session gets just one such channel. "localhost" is
    // refused although it names the same machine: the host must be given as 127.0.0.1.
    for (const Case& c : {Case{"127.0.0.1", 20003, false}, Case{"localhost", 20002, false},
                          Case{"10.0.0.1", 20002, false}, Case{"127.0.0.1", 22, false},
                          Case{"127.0.0.1", 20002, true}, Case{"127.0.0.1", 20002, false}}) {
        EXPECT_EQ(open_forward(session, c.host, c.port), c.granted) << c.host << ":" << c.port;
    }
    ssh_channel shell = ssh_channel_new(session);
    // A session channel, the kind a shell or a command would need.
    EXPECT_NE(ssh_channel_open_session(shell), SSH_OK);
    ssh_channel_free(shell);
    ssh_disconnect(session);
    ssh_free(session);
    EXPECT_TRUE(mesh.sim.wait_for_line("channel of another type refused"));
    // The six rows account for six lines. The bound is not exact because the attempt made before
    // the login may be logged as well.
    EXPECT_GE(mesh.sim.count_lines("direct-tcpip channel to"), 6);
}

TEST_F(UnitsimSsh, ClientLeavingMidTransactionWithoutByeIsSurvived) {
    Mesh mesh({unit("main")});
    {
        QRXClient client(LOOPBACK, mesh.port("main"), 10);
        client.login(USER, PASSWORD);
        client.assoc();
        client.request_token();
        // The first of three chunks, then the client is gone.
        QRXPacket_C407 push;
        push.prepare_ctrl_request(qrx::CTRL_CODE::DATA);
        // Counts the business header along with the data, whereas total_size below counts image
        // bytes only.
        push.mgmt_hdr().setfield("payload_size", qrx::BUSINESS_HDR_SIZE + CHUNK);
        auto& b = push.business_hdr();
        b.setfield("type", qrx::BUSINESS_TYPE);
        b.setfield("ver", qrx::BUSINESS_VERSION);
        b.setfield("opcode", UPGRADE);
        b.setfield("flags", int(qrx::BUSINESS_FLAGS::PUSH));
        b.setfield("tid", 1);
        // Announces 24468 bytes while only 8156 follow, so the unit must still regard the
        // transaction as open when the connection ends.
        b.setfield("total_size", 3 * CHUNK);
        push.payload().write(0, CHUNK, test::pattern_bytes(CHUNK));
        // Comes after all fields and the payload are filled in, since a later change would no
        // longer match the checksum.
        push.prepare_checksum();
        client.send(push);
        // Waits for the unit's answer, read into the same packet. Only then is it certain that the
        // chunk was received before the close, which makes the 8156 bytes in the log line below
        // predictable.
        client.recv(push);
        client.close();
    }
    ASSERT_TRUE(mesh.sim.wait_for_line("without BYE, in the middle of a transaction"));
    EXPECT_TRUE(mesh.sim.wait_for_line("upgrade interrupted after 8156 bytes"));
    EXPECT_EQ(mesh.status("main").value("outcome").toString(), "interrupted");
    // No firmware.bin: the part of an image that did arrive is not kept as if it were a whole one.
    EXPECT_EQ(mesh.unit_files("main"), (QStringList{"host_key", "status.json"}));

    const QString path = image(CHUNK * 2);
    EXPECT_EQ(upload(mesh.port("main"), path).value("error_code").toInt(-1), 0);
    expect_installed(mesh, "main", path);
}

TEST_F(UnitsimSsh, EightUnitsUploadAtOnce) {
    QList<QJsonObject> units;
    for (int i = 0; i < 8; ++i) units.append(unit(QStringLiteral("sat%1").arg(i)));
    Mesh mesh(units);
    // Made once, before the threads start, and then only read by them. The odd size, 1048699
    // bytes, gives 129 chunks with a last one of 4731 bytes.
    const QString path = image((1 << 20) + 123);
    // Sized beforehand so that each thread writes an element of its own and nothing is
    // reallocated; no lock is needed. The texts are read only after the joins.
    std::vector<std::string> errors(8);
    std::vector<std::thread> threads;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 8; ++i) {
        // `i` is captured by value; by reference, a thread could see the loop's later values.
        threads.emplace_back([&, i] {
            errors[i] = outcome_of([&] {
                const QJsonObject reply = upload(mesh.port(QStringLiteral("sat%1").arg(i)), path);
                if (reply.value("error_code").toInt(-1) != 0)
                    throw std::runtime_error("reply");
            });
        });
    }
    for (auto& t : threads) t.join();
    std::printf("measured: 8 parallel uploads of %lld bytes took %.2f s\n",
                static_cast<long long>(QFileInfo(path).size()), clock.nsecsElapsed() / 1e9);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(errors[i], "<no error>");
        expect_installed(mesh, QStringLiteral("sat%1").arg(i), path);
    }
}

TEST_F(UnitsimSsh, RebootKeepsSshAndDiscoveryAwayForAWhile) {
    // Long enough that even a slow machine looks again well within it.
    Mesh mesh({unit("main", {}, {{"reboot_seconds", 20}})});
    const quint16 port = mesh.port("main");
    test::QsnPeer peer;
    // Sends one query and waits up to `wait` seconds. The mesh has a single unit, so a query
    // brings at most one reply and none is left over to be mistaken for the next answer.
    auto discovery_answers = [&](double wait) {
        peer.send_to({test::QsnPeer::datagram("[]", 1)}, LOOPBACK, mesh.sim.discovery_port());
        return peer.receive(wait).has_value();
    };
    // Shows that discovery works before the reboot; otherwise the silence expected later would
    // prove nothing.
    ASSERT_TRUE(discovery_answers(30));

    EXPECT_EQ(upload(port, image(100)).value("error_code").toInt(-1), 0);
    ASSERT_TRUE(mesh.sim.wait_for_line("main: rebooting for 20000 ms"));
    const std::string refused =
        error_of<compat::SSHError>([&] { QRXApplication(LOOPBACK, port, USER, PASSWORD, 10); });
    // The message must begin with these words: the connection itself has to fail, which differs
    // from a login that the unit turns down.
    EXPECT_EQ(refused.rfind("cannot connect", 0), 0u)
        << refused << "\n"
        << mesh.sim.output_lines().join("\n").toStdString();
    EXPECT_FALSE(discovery_answers(1));
    EXPECT_TRUE(mesh.sim.wait_for_line("ssh connection closed: rebooting"));

    // Back after the downtime: both answer again.
    const QDeadlineTimer deadline(120000);
    bool back = false;
    // Asks again every half second, since the moment of return is not known exactly. The limit of
    // 120 seconds leaves a slow machine plenty of room beyond the 20 seconds of downtime.
    while (!back && !deadline.hasExpired()) {
        back =
            outcome_of([&] { QRXApplication(LOOPBACK, port, USER, PASSWORD, 10); }) == "<no error>";
        if (!back)
            QThread::msleep(500);
    }
    EXPECT_TRUE(back);
    EXPECT_TRUE(discovery_answers(30));
}

TEST_F(UnitsimSsh, PlainTcpPortServesTheSameService) {
    Mesh mesh({unit("main", {}, {{"tcp_port", 0}})});
    // An ASSERT, so that a missing TCP line ends the test here and not with an exception from at()
    // below.
    ASSERT_EQ(mesh.tcp_ports.count("main"), 1u);
    const QString path = image(CHUNK + 1);
    // No user and no password: over plain TCP the client goes to the management service without an
    // SSH login.
    QRXApplication app(LOOPBACK, mesh.tcp_ports.at("main"), std::nullopt, std::nullopt, 30);
    const auto reply = app.request(UPGRADE, std::nullopt, path);
    EXPECT_EQ(
        QJsonDocument::fromJson(reply.value_or("").toUtf8()).object().value("error_code").toInt(-1),
        0);
    app.close();
    expect_installed(mesh, "main", path);
}

// Each way of asking the simulator to stop, in the middle of an upload.
class UnitsimStopMidUpload : public UnitsimSsh,
                             public ::testing::WithParamInterface<test::UnitsimStop> {};

TEST_P(UnitsimStopMidUpload, EndsCleanlyWithACompleteStatus) {
#ifdef _WIN32
    if (GetParam() == test::UnitsimStop::signal)
        GTEST_SKIP() << "Windows has no signal that one program can send a console program";
#endif
    test::UnitsimOptions options;
    options.stop_by = GetParam();
    // Together with the 64 chunks below, the delay stretches the upload: 64 answers at 50 ms each
    // come to about 3.2 seconds, time enough for the stop to arrive in the middle.
    Mesh mesh({unit("main", {{"slow_answer_ms", 50}})}, options);
    const QString path = image(64 * CHUNK);
    std::string error;
    std::thread uploader([&] { error = outcome_of([&] { upload(mesh.port("main"), path); }); });
    // The stop may come only after the unit has begun to receive; an earlier one would leave no
    // interrupted upload to look at.
    ASSERT_TRUE(mesh.sim.wait_for_line("upgrade started"));
    EXPECT_TRUE(mesh.stop());  // ends by itself with status 0
    // `error` is written by the thread and may be read only after this join.
    uploader.join();
    // The upload must have failed, which confirms that the stop did come before its end.
    EXPECT_NE(error, "<no error>");
    EXPECT_TRUE(mesh.sim.output_lines().contains("stopped"));
    const QJsonObject st = mesh.status("main");  // whole JSON, not half of it
    EXPECT_EQ(st.value("outcome").toString(), "interrupted");
    EXPECT_FALSE(st.value("finished_at").toString().isEmpty());
    EXPECT_EQ(mesh.unit_files("main"), (QStringList{"host_key", "status.json"}));
}

INSTANTIATE_TEST_SUITE_P(Ways, UnitsimStopMidUpload,
                         ::testing::Values(test::UnitsimStop::signal, test::UnitsimStop::input_end),
                         [](const auto& info) {
                             return info.param == test::UnitsimStop::signal ? "signal"
                                                                            : "input_end";
                         });

// The unit's answer to an upload is bounded in size and in time, over both transports: a unit
// that drips its answer fails the upload at the (here shortened) deadline, although every byte
// comes well within the transport's idle bound; an answer over 64 KiB fails at once.
struct AnswerBoundCase {
    const char* name;
    const char* faults;
    bool over_tcp;
    double deadline_seconds;
    test::ErrorCapture capture;
    QString message;  // %1: the unit's address; empty: the upload succeeds
    // The exact length of the answer, used only by the rows that succeed.
    qint64 reply_size = 0;
};

void PrintTo(const AnswerBoundCase& c, std::ostream* os) {
    *os << c.name;
}

class UploadAnswerBound : public UnitsimSsh,
                          public ::testing::WithParamInterface<AnswerBoundCase> {};

TEST_P(UploadAnswerBound, HoldsOverTheRealTransports) {
    const AnswerBoundCase& c = GetParam();
    // A TCP port is opened in each row, so the choice of transport is left entirely to `over_tcp`.
    Mesh mesh({unit("main", QJsonDocument::fromJson(c.faults).object(), {{"tcp_port", 0}})});
    const quint16 port = c.over_tcp ? mesh.tcp_ports.at("main") : mesh.port("main");
    const QString path = image(CHUNK + 1);
    QElapsedTimer clock;
    std::optional<QByteArray> reply;
    const std::string got = c.capture([&] {
        QRXClient client(LOOPBACK, port, 10);
        if (c.over_tcp) {
            client.login();
        } else {
            client.login(USER, PASSWORD);
        }
        // Set before the request whose answer they limit. The size limit is the regular one in
        // each row; only the time is shortened, and only in some.
        client.set_upload_answer_bounds({QRXTransaction::MAX_UPLOAD_ANSWER, c.deadline_seconds});
        client.assoc();
        client.request_token();
        // Started after the set-up, so the time checked below is that of the upload and its answer
        // without the login.
        clock.start();
        reply = client.request(UPGRADE, std::nullopt, path);
    });
    const double seconds = clock.nsecsElapsed() / 1e9;
    if (c.message.isEmpty()) {
        EXPECT_EQ(got, "<no error>");
        ASSERT_TRUE(reply.has_value());
        // The size is compared as well as the content, to show that an answer right at the limit
        // arrives uncut.
        EXPECT_EQ(reply->size(), c.reply_size);
        EXPECT_EQ(QJsonDocument::fromJson(*reply).object().value("error_code").toInt(-1), 0);
        return;
    }
    EXPECT_EQ(got, c.message.arg(QStringLiteral("127.0.0.1:%1").arg(port)).toStdString());
    // The dripped answer would take over 40 s; the upload gives up at its deadline.
    EXPECT_LT(seconds, 10.0);
}

// 66560 is 65 * 1024 and is refused, 65536 is 64 * 1024 and still allowed, so the limit itself is
// included. In the rows that succeed, error_of<std::runtime_error> merely runs the call and yields
// "<no error>".
INSTANTIATE_TEST_SUITE_P(
    Answers, UploadAnswerBound,
    ::testing::Values(
        AnswerBoundCase{"dripped_over_ssh", R"({"drip_upload_answer_ms": 500})", false, 0.5,
                        error_of<compat::TimeoutError>,
                        "the unit at %1 did not complete its answer to the upload within 0.5 s "
                        "of the image's last chunk"},
        AnswerBoundCase{"dripped_over_tcp", R"({"drip_upload_answer_ms": 500})", true, 0.5,
                        error_of<compat::TimeoutError>,
                        "the unit at %1 did not complete its answer to the upload within 0.5 s "
                        "of the image's last chunk"},
        AnswerBoundCase{"dripped_within_the_bound", R"({"drip_upload_answer_ms": 1})", false,
                        QRXTransaction::UPLOAD_ANSWER_DEADLINE, error_of<std::runtime_error>, "",
                        58},
        AnswerBoundCase{"of_65_KiB_over_ssh", R"({"upload_answer_bytes": 66560})", false,
                        QRXTransaction::UPLOAD_ANSWER_DEADLINE, error_of<CorruptedPacketError>,
                        "Received corrupted packet. The answer of the unit at %1 to the upload "
                        "is 66560 bytes, more than the 65536 bytes allowed"},
        AnswerBoundCase{"of_65_KiB_over_tcp", R"({"upload_answer_bytes": 66560})", true,
                        QRXTransaction::UPLOAD_ANSWER_DEADLINE, error_of<CorruptedPacketError>,
                        "Received corrupted packet. The answer of the unit at %1 to the upload "
                        "is 66560 bytes, more than the 65536 bytes allowed"},
        AnswerBoundCase{"of_64_KiB_exactly", R"({"upload_answer_bytes": 65536})", false,
                        QRXTransaction::UPLOAD_ANSWER_DEADLINE, error_of<std::runtime_error>, "",
                        65536}),
    [](const auto& info) { return std::string(info.param.name); });

// The lines "ssh sessions open at once: new peak N" give the most sessions the process held.
int peak_sessions(test::UnitsimProcess& sim) {
    static const QRegularExpression peak(
        QStringLiteral("^ssh sessions open at once: new peak (\\d+)$"));
    // Stays 0 if the simulator has logged no peak. Taking the largest value means the order of the
    // lines does not matter.
    int most = 0;
    for (const QString& line : sim.output_lines()) {
        if (const auto m = peak.match(line); m.hasMatch())
            most = std::max(most, m.captured(1).toInt());
    }
    return most;
}

TEST_F(UnitsimSsh, PasswordAttemptsAreCountedPerUnit) {
    Mesh mesh({unit("main"), unit("untouched")});
    // The status file has to exist with a count of 0 before anyone logs in; the default of -1
    // tells a missing field from a real 0.
    EXPECT_EQ(mesh.status("main").value("password_attempts").toInt(-1), 0);
    EXPECT_NE(outcome_of([&] {
                  QRXApplication(LOOPBACK, mesh.port("main"), USER, "wrong", 10);
              }).find("was refused"),
              std::string::npos);
    EXPECT_EQ(outcome_of([&] { QRXApplication(LOOPBACK, mesh.port("main"), USER, PASSWORD, 10); }),
              "<no error>");
    // One refused and one accepted login make 2, so failures count too. The upload further down
    // logs in once more and brings it to 3.
    EXPECT_EQ(mesh.status("main").value("password_attempts").toInt(-1), 2);
    // A unit nobody logged in to was sent no password, and an upload's status keeps the count.
    EXPECT_EQ(mesh.status("untouched").value("password_attempts").toInt(-1), 0);
    EXPECT_EQ(upload(mesh.port("main"), image(100)).value("error_code").toInt(-1), 0);
    EXPECT_EQ(mesh.status("main").value("outcome").toString(), "installed");
    EXPECT_EQ(mesh.status("main").value("password_attempts").toInt(-1), 3);
}

TEST_F(UnitsimSsh, PeakOfSessionsOpenAtOnceSpansAllUnits) {
    Mesh mesh({unit("sat0"), unit("sat1"), unit("sat2")});
    {
        // Holding the applications keeps their sessions open together until the block ends. Two on
        // sat0, one on sat1 and two on sat2 make 5, a number no single unit reaches.
        std::vector<std::unique_ptr<QRXApplication>> open;
        for (const char* name : {"sat0", "sat0", "sat1", "sat2", "sat2"}) {
            open.push_back(
                std::make_unique<QRXApplication>(LOOPBACK, mesh.port(name), USER, PASSWORD, 10));
        }
        ASSERT_TRUE(mesh.sim.wait_for_line("ssh sessions open at once: new peak 5"));
    }
    // Once they have all ended (their threads too, not only their streams), fewer at once set no
    // new peak.
    ASSERT_TRUE(mesh.sim.wait_for_line("ssh sessions open at once: none now"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(
            outcome_of([&] { QRXApplication(LOOPBACK, mesh.port("sat1"), USER, PASSWORD, 10); }),
            "<no error>");
    }
    // Five sessions from the block and three single ones give 8 closed streams; waiting for them
    // ensures the log is complete before the peak is read.
    ASSERT_TRUE(mesh.sim.wait_for_lines("management stream closed", 8));
    EXPECT_EQ(peak_sessions(mesh.sim), 5);
}

// One simulator process plays 100 units, and 40 of them hold a session at the same moment.
TEST_F(UnitsimSsh, HundredUnitsInOneProcess) {
    constexpr int UNITS = 100;
    constexpr int AT_ONCE = 40;
    QList<QJsonObject> units;
    for (int i = 0; i < UNITS; ++i) units.append(unit(QStringLiteral("sat%1").arg(i)));
    Mesh mesh(units);
    ASSERT_EQ(mesh.ssh_ports.size(), size_t(UNITS));

    // The elements start out as empty strings, not "<no error>", so a unit that no thread ever
    // reached fails the final check too.
    std::vector<std::string> errors(UNITS);
    std::atomic<int> opened{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < AT_ONCE; ++i) {
        threads.emplace_back([&, i] {
            errors[i] = outcome_of([&] {
                // The session stays open while this object lives, that is, until `release` is set.
                QRXApplication app(LOOPBACK, mesh.port(QStringLiteral("sat%1").arg(i)), USER,
                                   PASSWORD, 30);
                ++opened;
                while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            });
            if (errors[i] != "<no error>")
                ++opened;  // a failed one must not keep the others waiting
        });
    }
    const QDeadlineTimer all_open(120000);
    while (opened.load() < AT_ONCE && !all_open.hasExpired()) QThread::msleep(20);
    // An EXPECT on purpose of the flow here: the test must go on to set `release` and join, as
    // leaving now would destroy threads that are still running.
    EXPECT_TRUE(mesh.sim.wait_for_line(
        QStringLiteral("ssh sessions open at once: new peak %1").arg(AT_ONCE)));
    release = true;
    for (auto& t : threads) t.join();
    // Joined threads cannot be joined again, so the vector is emptied before the second group goes
    // in.
    threads.clear();
    // All of them ended, so what follows is counted on its own.
    ASSERT_TRUE(mesh.sim.wait_for_lines("management stream closed", AT_ONCE, 120000));

    // Every other unit serves a session too, a few at a time.
    std::atomic<int> next{AT_ONCE};
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&] {
            // The shared counter hands out each index from 40 to 99 exactly once, whichever worker
            // is free. Each of the four workers stops at its first number of 100 or more.
            for (int i = next++; i < UNITS; i = next++) {
                errors[i] = outcome_of([&] {
                    QRXApplication(LOOPBACK, mesh.port(QStringLiteral("sat%1").arg(i)), USER,
                                   PASSWORD, 30);
                });
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < UNITS; ++i) EXPECT_EQ(errors[i], "<no error>") << "sat" << i;
    // The second group runs at most four sessions at a time, so the peak must still be the one set
    // by the first.
    EXPECT_EQ(peak_sessions(mesh.sim), AT_ONCE);
}
