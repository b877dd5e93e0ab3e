// A unit's SSH connection that ends in the middle of a packet, in each of the ways a connection
// can end, against a real libssh server: the session always reports ConnectionError
// "Connection was closed", never an SSH error that depends on timing.
#include "qrx_tools/qrxv2/proto/compat/native_socket.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/compat/tcp_socket.h"
#include "qrx_tools/qrxv2/proto/error/errors.h"
#include "qrx_tools/qrxv2/proto/qrx/client.h"
#include "qrx_tools/qrxv2/proto/qrx/transport_ssh.h"
#include "support/error_capture.h"
#include "support/qrx_env.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>

using namespace qrxv2;

namespace {

const QString USER = QStringLiteral("0b1f6c3a5e2d4c7b9a8e0f1d2c3b4a5968778695");
const QString PASSWORD = QStringLiteral("ending");

// How the unit ends its side; `stops_taking_data` keeps the connection up but never reads
// the channel again, so its window never opens.
enum class Ending { end_of_file, channel_close, disconnect, reset, stops_taking_data };

// One SSH connection on loopback: it grants the management channel, sends the first two bytes
// of a four-byte association answer and then ends the connection in the chosen way.
class EndingUnit {
public:
    explicit EndingUnit(Ending ending)
        : ending_(ending), listener_(compat::TcpListener::listen(QStringLiteral("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~EndingUnit() {
        client_gone_ = true;
        thread_.join();
    }
    uint16_t port() const { return listener_.port(); }
    // Set once the client has gone (the test's side is done).
    std::atomic<bool> client_gone_{false};

private:
    static constexpr int POLL_MS = 20;

    void serve() {
        std::optional<compat::TcpSocket> accepted;
        while (!accepted && !client_gone_) accepted = listener_.accept(0.05);
        if (!accepted)
            return;
        const compat::NativeSocket fd = accepted->release();
        ssh_bind bind = ssh_bind_new();
        ssh_session session = ssh_new();
        ssh_key key = nullptr;
        ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key);
        const bool no = false;
        ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
        ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key);  // the bind owns it now
        ssh_channel channel = nullptr;
        bool freed = false;
        if (ssh_bind_accept_fd(bind, session, socket_t(fd)) == SSH_OK &&
            ssh_handle_key_exchange(session) == SSH_OK) {
            channel = open_channel(session);
        }
        if (channel) {
            freed = end(session, channel, fd);
        }
        // Keep answering the SSH layer until the client has gone.
        while (!freed && !client_gone_ && ssh_is_connected(session)) {
            ssh_channel_poll_timeout(channel, POLL_MS, 0);
        }
        if (!freed) {
            if (channel)
                ssh_channel_free(channel);
            ssh_disconnect(session);
            ssh_free(session);
        }
        ssh_bind_free(bind);
    }

    // Password login as USER (the password is not what these tests are about, and libssh's
    // message API no longer reads it), then the "direct-tcpip" channel; nothing else is granted.
    static ssh_channel open_channel(ssh_session session) {
        for (;;) {
            ssh_message msg = ssh_message_get(session);
            if (!msg)
                return nullptr;
            const int type = ssh_message_type(msg);
            const int subtype = ssh_message_subtype(msg);
            if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_PASSWORD) {
                if (QString::fromUtf8(ssh_message_auth_user(msg)) == USER) {
                    ssh_message_auth_reply_success(msg, 0);
                } else {
                    ssh_message_reply_default(msg);
                }
            } else if (type == SSH_REQUEST_AUTH) {
                ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PASSWORD);
                ssh_message_reply_default(msg);
            } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_DIRECT_TCPIP) {
                ssh_channel channel = ssh_message_channel_request_open_reply_accept(msg);
                ssh_message_free(msg);
                return channel;
            } else {
                ssh_message_reply_default(msg);
            }
            ssh_message_free(msg);
        }
    }

    // Half an answer, then the ending. True when the session is already freed.
    bool end(ssh_session session, ssh_channel channel, compat::NativeSocket fd) {
        const char half_answer[2] = {1, 1};
        if (ending_ == Ending::stops_taking_data)
            return false;
        if (ending_ == Ending::reset) {
            // The answer goes out before the client's request comes in; the request is never
            // read, and closing a socket with unread data resets the connection.
            ssh_channel_write(channel, half_answer, sizeof half_answer);
            compat::native::wait(fd, compat::native::Readiness::Readable, 30000);
            ssh_channel_free(channel);
            ssh_free(session);  // closes the socket without a goodbye
            return true;
        }
        char request[4];
        int got = 0;
        while (got < int(sizeof request) && !client_gone_) {
            const int n =
                ssh_channel_read_timeout(channel, request + got, sizeof request - got, 0, POLL_MS);
            if (n < 0)
                return false;
            got += n;
        }
        ssh_channel_write(channel, half_answer, sizeof half_answer);
        switch (ending_) {
            case Ending::end_of_file:
                ssh_channel_send_eof(channel);
                break;
            case Ending::channel_close:
                ssh_channel_close(channel);
                break;
            case Ending::disconnect:
                ssh_disconnect(session);
                ssh_free(session);  // frees the channel as well
                return true;
            case Ending::reset:
            case Ending::stops_taking_data:
                break;
        }
        return false;
    }

    Ending ending_;
    compat::TcpListener listener_;
    std::thread thread_;
};

struct EndingRow {
    const char* name;
    Ending ending;
};

void PrintTo(const EndingRow& row, std::ostream* out) {
    *out << row.name;
}

class QrxSshEnding : public ::testing::TestWithParam<EndingRow> {
protected:
    test::PrivateHome home;
};

TEST_P(QrxSshEnding, ClosedStreamIsAConnectionError) {
    EndingUnit unit(GetParam().ending);
    QRXClient client(QStringLiteral("127.0.0.1"), unit.port(), 5);
    client.login(USER, PASSWORD);
    const std::string got = test::error_of<ConnectionError>([&] { client.assoc(); });
    EXPECT_EQ(got, "Connection was closed");
    client.close();
    unit.client_gone_ = true;
}

INSTANTIATE_TEST_SUITE_P(Ways, QrxSshEnding,
                         ::testing::Values(EndingRow{"end_of_file", Ending::end_of_file},
                                           EndingRow{"channel_close", Ending::channel_close},
                                           EndingRow{"disconnect", Ending::disconnect},
                                           EndingRow{"reset", Ending::reset}),
                         [](const auto& info) { return std::string(info.param.name); });

// A unit that never opens its window: the send waits no longer than a receive would.
TEST(QrxSshStall, UnitThatTakesNoDataEndsTheSendAfterTheIdleLimit) {
    test::PrivateHome home;
    EndingUnit unit(Ending::stops_taking_data);
    QRXClient client(QStringLiteral("127.0.0.1"), unit.port(), 5);
    client.login(USER, PASSWORD);
    auto& ssh = dynamic_cast<QRXTransportSSH&>(*client.transport());
    ssh.set_idle_limit(1);
    // Far more than any window and socket buffers take without the unit reading.
    const QByteArray upload(64 * 1024 * 1024, 'u');
    const std::string got = test::error_of<compat::TimeoutError>([&] { ssh.sendall(upload); });
    EXPECT_NE(got.find("took no data for 1 s"), std::string::npos) << got;
    client.close();
    unit.client_gone_ = true;
}

}  // namespace
