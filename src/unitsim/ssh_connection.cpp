#include "ssh_connection.h"

#include "management_service.h"
#include "stream_bridge.h"

#include "qrx_tools/qrxv2/proto/compat/native_socket.h"
#include "qrx_tools/qrxv2/proto/qrx/constants.h"

#include <chrono>

namespace unitsim {

namespace {

// Bounds on a client that connects and then does not go on: key exchange, and login plus
// channel request. A real client needs a fraction of a second for each.
constexpr long HANDSHAKE_SECONDS = 10;
// One allowance for login and channel together: a client that logs in after 25 seconds has 5 left
// to open its channel.
constexpr std::chrono::seconds LOGIN_GRACE{30};
constexpr int MAX_LOGIN_ATTEMPTS = 3;
// Also bounds how long a stop request can go unnoticed while a quiet client is logging in.
constexpr int POLL_MS = 100;

const char* const MANAGEMENT_HOST = "127.0.0.1";

// Compares without an early exit, so the time taken tells nothing about the password.
bool same_secret(const QByteArray& a, const QByteArray& b) {
    // A length difference is recorded here because the loop covers only the common part: "abc" and
    // "abcd" agree in three bytes, yet diff starts at 1.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const int n = qMin(a.size(), b.size());
    for (int i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool session_gone(ssh_session session) {
    return (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 ||
           !ssh_is_connected(session);
}

// The management channel as a byte stream.
class ChannelStream : public ByteStream {
public:
    ChannelStream(ssh_session session, ssh_channel channel)
        : session_(session), channel_(channel) {}

    // Gives the number of bytes read, 0 when the wait passed without data, or nullopt when the
    // stream has ended.
    std::optional<qint64> read(char* buf, qint64 max, std::chrono::milliseconds wait) override {
        const int n = ssh_channel_read_timeout(channel_, buf, uint32_t(max), 0, int(wait.count()));
        if (n > 0)
            return n;
        // A result of 0 alone does not tell a timeout from the end of the stream, so the channel
        // and the session are asked as well.
        if (n == SSH_ERROR || ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_) ||
            session_gone(session_)) {
            return std::nullopt;
        }
        return 0;
    }

    bool write_all(const QByteArray& bytes) override {
        qint64 done = 0;
        // One write may take only part of the data, so the rest is offered again from `done`. A
        // result of 0 counts as failure, or the loop could spin forever; empty input succeeds
        // without a write.
        while (done < bytes.size()) {
            const int n = ssh_channel_write(channel_, bytes.constData() + done,
                                            uint32_t(bytes.size() - done));
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

private:
    ssh_session session_;
    ssh_channel channel_;
};

}  // namespace

SshConnection::SshConnection(SimulatedUnit& unit, ssh_session session, qintptr socket, QString peer,
                             const StopFlag& stop)
    : unit_(unit), session_(session), socket_(socket), peer_(std::move(peer)), stop_(stop) {
    callbacks_.userdata = this;
    callbacks_.auth_password_function = &SshConnection::password_callback;
    callbacks_.auth_none_function = &SshConnection::none_callback;
    ssh_callbacks_init(&callbacks_);
    ssh_set_server_callbacks(session_, &callbacks_);
    ssh_set_message_callback(session_, &SshConnection::message_callback, this);
}

void SshConnection::run() {
    long handshake_seconds = HANDSHAKE_SECONDS;
    // The key exchange blocks without looking at the stop flag; this timeout or a wake() from
    // another thread gets it to return.
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &handshake_seconds);
    if (ssh_handle_key_exchange(session_) != SSH_OK) {
        // A handshake broken off by a shutdown is expected and not logged as a failure.
        if (!stop_.stop_requested()) {
            unit_.log(QStringLiteral("%1 ssh handshake failed: %2")
                          .arg(peer_, QString::fromUtf8(ssh_get_error(session_))));
        }
        close();
        return;
    }
    // The stream only borrows the session and channel, so this block must end before close() frees
    // them.
    if (authenticate_and_open_channel() && !stop_.stop_requested()) {
        ChannelStream stream(session_, channel_);
        ManagementService service(unit_, peer_, faults_);
        serve_stream(stream, service, unit_, stop_);
    }
    close();
}

bool SshConnection::authenticate_and_open_channel() {
    ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PASSWORD);
    ssh_event event = ssh_event_new();
    if (event == nullptr || ssh_event_add_session(event, session_) != SSH_OK) {
        if (event)
            ssh_event_free(event);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + LOGIN_GRACE;
    while (channel_ == nullptr && !stop_.stop_requested()) {
        // Looked at between polls, so the client still gets the answer to its last attempt before
        // the loop ends.
        if (failed_logins_ >= MAX_LOGIN_ATTEMPTS) {
            unit_.log(QStringLiteral("%1 too many failed logins, disconnecting").arg(peer_));
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            unit_.log(QStringLiteral("%1 no login and channel in time, disconnecting").arg(peer_));
            break;
        }
        // The password and message callbacks run inside this call, on this thread, so the fields
        // they share with the loop need no lock.
        if (ssh_event_dopoll(event, POLL_MS) == SSH_ERROR || session_gone(session_))
            break;
    }
    // The session outlives the event and is read directly from here on, so it is detached before
    // the event is freed.
    ssh_event_remove_session(event, session_);
    ssh_event_free(event);
    return channel_ != nullptr;
}

int SshConnection::on_password(const char* user, const char* password) {
    const QString name = QString::fromUtf8(user);
    const UnitSettings& settings = unit_.settings();
    unit_.status().count_password_attempt();
    // A connection counts from its first password: one that only looks at the host key (the
    // client's key exchange before it trusts the unit) shows no fault and uses none up.
    if (!counted_) {
        counted_ = true;
        faults_ = unit_.connection_faults();
    }
    if (faults_.refuse_login) {
        ++failed_logins_;
        unit_.log(QStringLiteral("%1 login refused for user %2 (fault)").arg(peer_, name));
        return SSH_AUTH_DENIED;
    }
    if (settings.password.isEmpty()) {  // a unit without an owner password admits nobody
        ++failed_logins_;
        unit_.log(
            QStringLiteral("%1 login refused for user %2: no owner password set").arg(peer_, name));
        return SSH_AUTH_DENIED;
    }
    const bool user_ok = name == settings.user;
    const bool password_ok = same_secret(QByteArray(password), settings.password.toUtf8());
    if (user_ok && password_ok) {
        authenticated_ = true;
        unit_.log(QStringLiteral("%1 login accepted for user %2").arg(peer_, name));
        return SSH_AUTH_SUCCESS;
    }
    ++failed_logins_;
    unit_.log(QStringLiteral("%1 login refused for user %2").arg(peer_, name));
    return SSH_AUTH_DENIED;
}

int SshConnection::on_message(ssh_message message) {
    if (ssh_message_type(message) != SSH_REQUEST_CHANNEL_OPEN)
        return 1;  // libssh's default
    if (ssh_message_subtype(message) != SSH_CHANNEL_DIRECT_TCPIP) {
        unit_.log(QStringLiteral("%1 channel of another type refused").arg(peer_));
        return 1;
    }
    const QString host = QString::fromUtf8(ssh_message_channel_request_open_destination(message));
    const int port = ssh_message_channel_request_open_destination_port(message);
    // The host is compared as text, so "localhost" is refused. The channel_ test allows one
    // channel per connection; without it a second request would overwrite the pointer that the
    // running stream and close() rely on.
    const bool allowed = authenticated_ && channel_ == nullptr && host == MANAGEMENT_HOST &&
                         port == qrxv2::qrx::LISTEN_PORT;
    if (!allowed) {
        unit_.log(
            QStringLiteral("%1 direct-tcpip channel to %2:%3 refused").arg(peer_, host).arg(port));
        return 1;  // libssh answers with an open failure
    }
    channel_ = ssh_message_channel_request_open_reply_accept(message);
    if (channel_ == nullptr)
        return 1;
    unit_.log(QStringLiteral("%1 direct-tcpip channel to %2:%3 opened").arg(peer_, host).arg(port));
    return 0;
}

// libssh takes plain functions, so `self` brings back the object that the constructor stored as
// userdata.
int SshConnection::password_callback(ssh_session, const char* user, const char* password,
                                     void* self) {
    return static_cast<SshConnection*>(self)->on_password(user, password);
}

// Clients commonly try "none" first to learn which methods are offered, so this refusal adds
// nothing to failed_logins_ or the password count.
int SshConnection::none_callback(ssh_session, const char*, void*) {
    return SSH_AUTH_DENIED;
}

int SshConnection::message_callback(ssh_session, ssh_message message, void* self) {
    return static_cast<SshConnection*>(self)->on_message(message);
}

// Shuts the socket down but leaves closing it to the session, so the descriptor stays valid for
// the thread still inside run().
void SshConnection::wake() {
    std::lock_guard lock(socket_mutex_);
    if (socket_open_)
        qrxv2::compat::native::shutdown(socket_, qrxv2::compat::native::Direction::Both);
}

void SshConnection::close() {
    std::lock_guard lock(socket_mutex_);
    if (!socket_open_)
        return;
    socket_open_ = false;
    // The channel belongs to the session, and ssh_free() would release it too, so it has to be
    // freed first.
    if (channel_) {
        ssh_channel_close(channel_);
        ssh_channel_free(channel_);
        channel_ = nullptr;
    }
    ssh_disconnect(session_);
    ssh_free(session_);
    session_ = nullptr;
}

}  // namespace unitsim
