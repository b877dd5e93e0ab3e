/*
 * Runs a small SSH server with libssh that forwards one channel per connection to a local TCP
 * port. The acceptor thread hands each socket to serve, which does the key exchange and then polls
 * the SSH session and the forwarded socket in one event loop. Password checks and channel requests
 * arrive as callbacks from that loop, and an accepted channel is tied to its TCP peer through the
 * connection's SshBridge. Either side ending sets done, which stops the loop. Host key and channel
 * list are shared between threads under mutex_.
 */
#include "support/ssh_test_server.h"

#include "qrx_tools/qrxv2/proto/compat/native_socket.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <memory>
#include <stdexcept>

namespace test {

using qrxv2::compat::NativeSocket;
using qrxv2::compat::TcpListener;
using qrxv2::compat::TcpSocket;

namespace {

constexpr double POLL_SECONDS = 0.05;
// The same interval as POLL_SECONDS, in the milliseconds that ssh_event_dopoll takes.
constexpr int POLL_MS = 50;

// Passes client data on to the TCP peer. It reports all bytes as consumed even when sending fails,
// since the session is then ending and libssh need not keep them for another try.
int on_channel_data(ssh_session, ssh_channel, void* data, uint32_t len, int, void* userdata) {
    auto* b = static_cast<SshBridge*>(userdata);
    try {
        b->peer.sendall(static_cast<const char*>(data), len);
    } catch (const std::exception&) {
        b->done = true;
    }
    return int(len);
}

void on_channel_end(ssh_session, ssh_channel, void* userdata) {
    static_cast<SshBridge*>(userdata)->done = true;
}

// Passes data from the TCP peer to the client. A receive error is treated like a closed stream:
// the client gets an EOF and the session loop ends.
int on_peer_readable(socket_t, int, void* userdata) {
    auto* b = static_cast<SshBridge*>(userdata);
    char buf[16384];
    qint64 n = 0;
    try {
        n = b->peer.recv_into(buf, sizeof buf);
    } catch (const std::exception&) {
        n = 0;
    }
    if (n > 0) {
        if (ssh_channel_write(b->channel, buf, uint32_t(n)) < 0)
            b->done = true;
    } else {
        ssh_channel_send_eof(b->channel);
        b->done = true;
    }
    return 0;
}

// Returns the private key as base64 text and sets public_line to the key type and base64 key,
// separated by a space. Keeping text rather than an ssh_key lets each session import a copy of its
// own.
QByteArray generate_key(SshKeyType type, QByteArray* public_line) {
    ssh_key key = nullptr;
    const bool ok = type == SshKeyType::Ed25519
                        ? ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) == SSH_OK
                        : ssh_pki_generate(SSH_KEYTYPE_ECDSA_P256, 256, &key) == SSH_OK;
    if (!ok)
        throw std::runtime_error("cannot generate a host key");
    char* priv = nullptr;
    char* pub = nullptr;
    ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &priv);
    ssh_pki_export_pubkey_base64(key, &pub);
    QByteArray result(priv);
    *public_line = QByteArray(ssh_key_type_to_char(ssh_key_type(key))) + " " + QByteArray(pub);
    ssh_string_free_char(priv);
    ssh_string_free_char(pub);
    ssh_key_free(key);
    return result;
}

}  // namespace

SshTestServer::SshTestServer(SshServerOptions options)
    : options_(std::move(options)), listener_(TcpListener::listen(QStringLiteral("127.0.0.1"), 0)) {
    port_ = listener_.port();
    // Done before the acceptor starts, because sessions read the key. If generation throws, there
    // is no running thread yet that would need joining.
    private_key_ = generate_key(options_.key_type, &public_line_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

SshTestServer::~SshTestServer() {
    stop_ = true;
    // Once the acceptor has ended, sessions_ no longer changes and can be walked without a lock.
    acceptor_.join();
    for (auto& t : sessions_) t.join();
}

void SshTestServer::replace_host_key(SshKeyType type) {
    QByteArray line;
    QByteArray key = generate_key(type, &line);
    // Taken after the slow key generation, and held so that private key and public line change
    // together. Sessions that have already imported their key keep the old one; later ones offer
    // the new one.
    std::lock_guard lock(mutex_);
    private_key_ = key;
    public_line_ = line;
}

QByteArray SshTestServer::public_key_line() const {
    std::lock_guard lock(mutex_);
    return public_line_;
}

std::vector<SshChannelSeen> SshTestServer::channels() const {
    std::lock_guard lock(mutex_);
    return channels_;
}

void SshTestServer::accept_loop() {
    while (!stop_) {
        std::optional<TcpSocket> s = listener_.accept(POLL_SECONDS);
        if (!s)
            continue;
        // The raw socket leaves its TcpSocket here, so the wrapper's destructor does not close it
        // while serve is using it.
        const NativeSocket fd = s->release();
        sessions_.emplace_back([this, fd] { serve(fd); });
    }
    listener_.close();
}

int SshTestServer::on_password(ssh_session, const char* user, const char* password,
                               void* userdata) {
    auto* self = static_cast<SshTestServer*>(userdata);
    if (QString::fromUtf8(user) == self->options_.user &&
        QString::fromUtf8(password) == self->options_.password) {
        ++self->logins_;
        return SSH_AUTH_SUCCESS;
    }
    ++self->refused_logins_;
    return SSH_AUTH_DENIED;
}

// Handles the client's channel requests. Returning 1 leaves the message to libssh, which answers
// with its default refusal; 0 means it was dealt with here. A second channel on the same
// connection is refused, because the bridge holds just one.
int SshTestServer::on_message(ssh_session, ssh_message msg, void* userdata) {
    auto* conn = static_cast<Connection*>(userdata);
    if (ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN ||
        ssh_message_subtype(msg) != SSH_CHANNEL_DIRECT_TCPIP || conn->bridge.channel) {
        return 1;  // refused
    }
    const SshChannelSeen seen{QString::fromUtf8(ssh_message_channel_request_open_destination(msg)),
                              ssh_message_channel_request_open_destination_port(msg),
                              QString::fromUtf8(ssh_message_channel_request_open_originator(msg)),
                              ssh_message_channel_request_open_originator_port(msg)};
    {
        // Recorded before the destination is checked, so channels() also lists direct-tcpip
        // requests that are then refused.
        std::lock_guard lock(conn->server->mutex_);
        conn->server->channels_.push_back(seen);
    }
    if (seen.destination != QLatin1String("127.0.0.1") || seen.destination_port != 20002)
        return 1;
    try {
        // Connecting before accepting means an unreachable target shows up at the client as a
        // refused channel, not as one that opens and then drops. The port comes from the options,
        // not from the request.
        conn->bridge.peer = TcpSocket::connect(QStringLiteral("127.0.0.1"),
                                               conn->server->options_.forward_port, 5.0);
    } catch (const std::exception&) {
        return 1;
    }
    conn->bridge.channel = ssh_message_channel_request_open_reply_accept(msg);
    return conn->bridge.channel ? 0 : 1;
}

// Serves one connection from key exchange to cleanup on its own thread. The callback structs and
// conn live on this stack while libssh holds pointers to them, so the session has to be freed
// before the function returns.
void SshTestServer::serve(NativeSocket fd) {
    ssh_bind bind = ssh_bind_new();
    ssh_session session = ssh_new();
    ssh_key key = nullptr;
    {
        std::lock_guard lock(mutex_);
        ssh_pki_import_privkey_base64(private_key_.constData(), nullptr, nullptr, nullptr, &key);
    }
    // Keeps libssh from reading the machine's own server configuration, which could change how the
    // tests behave.
    const bool no = false;
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key);  // the bind owns the key now

    Connection conn;
    conn.server = this;
    ssh_server_callbacks_struct server_callbacks{};
    server_callbacks.userdata = this;
    server_callbacks.auth_password_function = on_password;
    ssh_callbacks_init(&server_callbacks);
    ssh_channel_callbacks_struct channel_callbacks{};
    channel_callbacks.userdata = &conn.bridge;
    channel_callbacks.channel_data_function = on_channel_data;
    channel_callbacks.channel_eof_function = on_channel_end;
    channel_callbacks.channel_close_function = on_channel_end;
    ssh_callbacks_init(&channel_callbacks);
    ssh_event event = ssh_event_new();
    bool peer_watched = false;

    if (ssh_bind_accept_fd(bind, session, socket_t(fd)) == SSH_OK) {
        ssh_set_server_callbacks(session, &server_callbacks);
        ssh_set_message_callback(session, on_message, &conn);
        if (ssh_handle_key_exchange(session) == SSH_OK) {
            ssh_set_auth_methods(session, SSH_AUTH_METHOD_PASSWORD);
            ssh_event_add_session(event, session);
            while (!stop_ && !conn.bridge.done) {
                // The channel appears during a poll, when on_message accepts it, so the wiring is
                // done on the next pass; peer_watched makes it happen once.
                if (conn.bridge.channel && !peer_watched) {
                    ssh_set_channel_callbacks(conn.bridge.channel, &channel_callbacks);
                    ssh_event_add_fd(event, socket_t(conn.bridge.peer.native_handle()),
                                     qrxv2::compat::native::READABLE, on_peer_readable,
                                     &conn.bridge);
                    peer_watched = true;
                }
                if (ssh_event_dopoll(event, POLL_MS) == SSH_ERROR)
                    break;
            }
            // The event must let go of the socket while its handle is still open, hence before the
            // close below.
            if (peer_watched)
                ssh_event_remove_fd(event, socket_t(conn.bridge.peer.native_handle()));
            ssh_event_remove_session(event, session);
        }
    }
    ssh_event_free(event);
    conn.bridge.peer.close();
    // Stays null when the client never opened a channel or its request was refused.
    if (conn.bridge.channel) {
        ssh_channel_close(conn.bridge.channel);
        ssh_channel_free(conn.bridge.channel);
    }
    ssh_disconnect(session);
    ssh_free(session);
    ssh_bind_free(bind);
}

}  // namespace test
