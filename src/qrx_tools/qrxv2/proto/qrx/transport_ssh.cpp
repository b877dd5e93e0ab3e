#include "qrx_tools/qrxv2/proto/qrx/transport_ssh.h"

#include "qrx_tools/qrxv2/proto/compat/native_socket.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/compat/process_hardening.h"
#include "qrx_tools/qrxv2/proto/error/errors.h"
#include "qrx_tools/qrxv2/proto/qrx/constants.h"
#include "qrx_tools/qrxv2/proto/qrx/roster.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <string>

namespace qrxv2 {

namespace {

// Options of the client object: the session's own values only, nothing read from the user's or
// the system's SSH configuration, and only password authentication.
void set_option(ssh_session s, ssh_options_e option, const void* value, const char* name) {
    if (ssh_options_set(s, option, value) != SSH_OK) {
        throw compat::SSHError(std::string("cannot set SSH option ") + name + ": " +
                               ssh_get_error(s));
    }
}

// Bounds libssh's own blocking waits (the connection's set-up, a write waiting for the unit's
// window) to `seconds`.
void set_library_wait(ssh_session s, double seconds) {
    const double t = std::max(0.0, seconds);
    const long whole = long(std::floor(t));
    long usec = std::lround((t - double(whole)) * 1e6);
    if (whole == 0 && usec == 0)
        usec = 1;  // zero would mean "no bound" to libssh
    set_option(s, SSH_OPTIONS_TIMEOUT, &whole, "Timeout");
    set_option(s, SSH_OPTIONS_TIMEOUT_USEC, &usec, "Timeout");
}

}  // namespace

QRXTransportSSH::QRXTransportSSH(const QRXEndpoint& endpoint, const KnownHostsStore& store)
    : host_(endpoint.host),
      port_(endpoint.port),
      answer_limit_(endpoint.timeout ? std::max(0.0, *endpoint.timeout) : CHANNEL_IDLE_LIMIT) {
    session_ = ssh_new();
    if (!session_)
        throw compat::SSHError("cannot make an SSH client");
    try {
        const QByteArray host = endpoint.host.toUtf8();
        const QByteArray user = endpoint.user.value_or(QString()).toUtf8();
        const unsigned int port = endpoint.port;
        const bool no_config = false;
        const int no = 0;
        set_option(session_, SSH_OPTIONS_PROCESS_CONFIG, &no_config, "ProcessConfig");
        set_option(session_, SSH_OPTIONS_HOST, host.constData(), "Host");
        set_option(session_, SSH_OPTIONS_PORT, &port, "Port");
        set_option(session_, SSH_OPTIONS_USER, user.constData(), "User");
        set_option(session_, SSH_OPTIONS_PUBKEY_AUTH, &no, "PubkeyAuthentication");
        set_option(session_, SSH_OPTIONS_KBDINT_AUTH, &no, "KbdInteractiveAuthentication");
        set_option(session_, SSH_OPTIONS_GSSAPI_AUTH, &no, "GSSAPIAuthentication");
        // Every exchange is a request and its answer: a request written in two pieces must not
        // wait for the unit's delayed acknowledgement of the first (Nagle's rule).
        const int yes = 1;
        set_option(session_, SSH_OPTIONS_NODELAY, &yes, "NoDelay");
        if (endpoint.timeout)
            set_library_wait(session_, *endpoint.timeout);
        store.attach(session_);

        if (ssh_connect(session_) != SSH_OK)
            throw compat::SSHConnectError("cannot connect (" + host_.toStdString() + ":" +
                                          std::to_string(port_) + "): " + ssh_get_error(session_));
        connected_ = true;
        // The key is known now, before any password: a unit nobody accepted gets none.
        const RosterCheck& check = endpoint.roster_check;
        if (check.owner.isEmpty())
            store.verify(session_, host_, port_);
        else
            Roster(store).verify(
                session_, host_, port_, check.owner,
                check.main_unit ? Roster::Role::main_unit : Roster::Role::satellite);

        QByteArray password = endpoint.password.value_or(QString()).toUtf8();
        const int auth = ssh_userauth_password(session_, nullptr, password.constData());
        compat::wipe_memory(password.data(), size_t(password.size()));
        if (auth != SSH_AUTH_SUCCESS) {
            if (auth == SSH_AUTH_ERROR)
                fail("password login failed");
            throw compat::LoginRefusedError("password login to " + host_.toStdString() + ":" +
                                            std::to_string(port_) + " was refused");
        }

        channel_ = ssh_channel_new(session_);
        if (!channel_)
            fail("cannot make a channel");
        if (ssh_channel_open_forward(channel_, TUNNEL_HOST, qrx::LISTEN_PORT, ORIGINATOR_HOST,
                                     ORIGINATOR_PORT) != SSH_OK) {
            fail("the direct-tcpip channel to " + std::string(TUNNEL_HOST) + ":" +
                 std::to_string(qrx::LISTEN_PORT) + " was refused");
        }
    } catch (...) {
        close();
        throw;
    }
}

void QRXTransportSSH::fail(const std::string& what) const {
    throw compat::SSHError(what + " (" + host_.toStdString() + ":" + std::to_string(port_) +
                           "): " + ssh_get_error(session_));
}

void QRXTransportSSH::sendall(const char* data, qint64 size) {
    if (!channel_)
        throw compat::PreconditionError("the SSH transport is closed");
    // A unit that stops taking data (never opens its window) is bounded like one that stops
    // answering: every byte taken starts the wait afresh.
    using Clock = std::chrono::steady_clock;
    const double limit = idle_limit();
    Clock::time_point last_progress = Clock::now();
    qint64 done = 0;
    while (done < size) {
        const double waited = std::chrono::duration<double>(Clock::now() - last_progress).count();
        if (waited >= limit) {
            set_library_wait(session_, answer_limit_);
            throw compat::TimeoutError("the unit at " + host_.toStdString() + ":" +
                                       std::to_string(port_) + " took no data for " +
                                       QString::number(limit).toStdString() + " s");
        }
        set_library_wait(session_, limit - waited);
        const uint32_t chunk = uint32_t(std::min<qint64>(size - done, INT_MAX));
        const int n = ssh_channel_write(channel_, data + done, chunk);
        if (n < 0 && stream_ended())
            throw ConnectionError(QStringLiteral("was closed"));
        if (n < 0)
            fail("sending on the channel failed");
        if (n > 0) {
            done += n;
            last_progress = Clock::now();
        }
    }
    set_library_wait(session_, answer_limit_);
}

qint64 QRXTransportSSH::recv_into(char* buf, qint64 size) {
    return read(buf, size, std::nullopt);
}

qint64 QRXTransportSSH::recv_into_until(char* buf, qint64 size,
                                        std::chrono::steady_clock::time_point deadline) {
    return read(buf, size, deadline);
}

qint64 QRXTransportSSH::read(char* buf, qint64 size,
                             std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!channel_)
        throw compat::PreconditionError("the SSH transport is closed");
    if (size <= 0)
        return 0;
    const uint32_t count = uint32_t(std::min<qint64>(size, INT_MAX));
    const double idle_ms = std::ceil(idle_limit() * 1000.0);
    for (;;) {
        double wait_ms = idle_ms;
        bool deadline_first = false;
        if (deadline) {
            const double left_ms = std::ceil(std::chrono::duration<double, std::milli>(
                                                 *deadline - std::chrono::steady_clock::now())
                                                 .count());
            if (left_ms <= 0)
                return -1;
            if (left_ms < idle_ms) {
                wait_ms = left_ms;
                deadline_first = true;
            }
        }
        const int ms = int(std::clamp(wait_ms, 0.0, double(INT_MAX)));
        // The unit's answers come one at a time: acknowledge them at once, or a server that
        // holds its next small packet until then waits out our delayed acknowledgement.
        compat::native::acknowledge_promptly(compat::NativeSocket(ssh_get_fd(session_)));
        const int n = ssh_channel_read_timeout(channel_, buf, count, 0, ms);
        if (n > 0)
            return n;
        // However the unit ended it (end of file, channel close, disconnect, reset), the stream
        // is closed; which of libssh's reports comes first depends on timing.
        if (stream_ended())
            return 0;
        if (n == SSH_ERROR)
            fail("receiving on the channel failed");
        if (!deadline_first) {
            throw compat::TimeoutError("no data from " + host_.toStdString() + ":" +
                                       std::to_string(port_) + " for " +
                                       QString::number(ms / 1000.0).toStdString() + " s");
        }
        // Only the deadline's shorter wait ended: it tells whether the deadline itself has come.
    }
}

bool QRXTransportSSH::stream_ended() const {
    return ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_) ||
           !ssh_is_connected(session_) ||
           (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
}

void QRXTransportSSH::close() {
    if (channel_) {
        ssh_channel_close(channel_);
        ssh_channel_free(channel_);
        channel_ = nullptr;
    }
    if (session_) {
        if (connected_)
            ssh_disconnect(session_);
        connected_ = false;
        ssh_free(session_);
        session_ = nullptr;
    }
}

}  // namespace qrxv2
