/*
 * Opens one SSH connection with a single forwarded channel and moves raw bytes through it. The
 * constructor does all the setup in a fixed order: options, connection, host key check, login,
 * channel. Sending and receiving rely on the two handles it leaves behind. Errors go through fail,
 * which releases both handles before it throws. The free function at the end builds its session
 * with the same helper but stops after the key exchange.
 */
#include "cipher_choice_transport.h"

#include "qrx_tools/qrxv2/proto/compat/native_socket.h"
#include "qrx_tools/qrxv2/proto/qrx/constants.h"
#include "qrx_tools/qrxv2/proto/qrx/known_hosts.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

namespace bench {

namespace {

// Bounds one wait for data, not a whole transfer: each recv_into call starts it afresh.
constexpr int IDLE_LIMIT_MS = 200 * 1000;

// The options of the library's transport: nothing read from any SSH configuration, password
// login only.
ssh_session new_session(const QString& host, quint16 port) {
    ssh_session s = ssh_new();
    if (!s)
        throw std::runtime_error("cannot make an SSH client");
    const QByteArray h = host.toUtf8();
    // libssh reads an unsigned int through the pointer, so the 16-bit port is widened first.
    const unsigned int p = port;
    const bool no_config = false;
    const int no = 0;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no_config);
    ssh_options_set(s, SSH_OPTIONS_HOST, h.constData());
    ssh_options_set(s, SSH_OPTIONS_PORT, &p);
    ssh_options_set(s, SSH_OPTIONS_PUBKEY_AUTH, &no);
    ssh_options_set(s, SSH_OPTIONS_KBDINT_AUTH, &no);
    ssh_options_set(s, SSH_OPTIONS_GSSAPI_AUTH, &no);
    return s;
}

}  // namespace

CipherChoiceTransport::CipherChoiceTransport(const qrxv2::QRXEndpoint& endpoint,
                                             const SshChoice& choice)
    : prompt_acknowledgements_(choice.prompt_acknowledgements) {
    session_ = new_session(endpoint.host, endpoint.port);
    const QByteArray user = endpoint.user.value_or(QString()).toUtf8();
    ssh_options_set(session_, SSH_OPTIONS_USER, user.constData());
    // An empty choice leaves libssh's own list in place. Otherwise both directions get the same
    // cipher, and a name libssh does not accept ends the construction here.
    if (!choice.cipher.isEmpty()) {
        const QByteArray cipher = choice.cipher.toLatin1();
        if (ssh_options_set(session_, SSH_OPTIONS_CIPHERS_C_S, cipher.constData()) != SSH_OK ||
            ssh_options_set(session_, SSH_OPTIONS_CIPHERS_S_C, cipher.constData()) != SSH_OK)
            fail("cipher refused by libssh");
    }
    const int nodelay = choice.nodelay ? 1 : 0;
    ssh_options_set(session_, SSH_OPTIONS_NODELAY, &nodelay);
    const qrxv2::KnownHostsStore store;
    store.ensure_exists();
    store.attach(session_);
    if (ssh_connect(session_) != SSH_OK)
        fail("cannot connect");
    // This needs the key the server presented while connecting, and must come before the password
    // is sent.
    store.verify(session_, endpoint.host, endpoint.port);
    const QByteArray password = endpoint.password.value_or(QString()).toUtf8();
    if (ssh_userauth_password(session_, nullptr, password.constData()) != SSH_AUTH_SUCCESS)
        fail("password login refused");
    channel_ = ssh_channel_new(session_);
    if (!channel_ || ssh_channel_open_forward(channel_, "127.0.0.1", qrxv2::qrx::LISTEN_PORT,
                                              "localhost", 7777) != SSH_OK)
        fail("channel refused");
}

// The constructor calls this too, and an object whose constructor throws gets no destructor call,
// so the handles must be released here.
void CipherChoiceTransport::fail(const char* what) const {
    // Copied before close, because the error text belongs to the session that close frees.
    const std::string detail = session_ ? ssh_get_error(session_) : "";
    const_cast<CipherChoiceTransport*>(this)->close();
    throw std::runtime_error(std::string(what) + ": " + detail);
}

void CipherChoiceTransport::sendall(const char* data, qint64 size) {
    // A write may take only part of the data, and its result is an int. Of 3 GiB, the first call
    // offers 2147483647 bytes; if all are taken, 1073741825 remain.
    for (qint64 done = 0; done < size;) {
        const int n = ssh_channel_write(channel_, data + done,
                                        uint32_t(std::min<qint64>(size - done, INT_MAX)));
        if (n < 0)
            fail("sending failed");
        done += n;
    }
}

// May return fewer bytes than asked for, so a caller that needs an exact count must loop. Zero
// means the stream has ended; silence until the limit throws instead.
qint64 CipherChoiceTransport::recv_into(char* buf, qint64 size) {
    if (prompt_acknowledgements_)
        qrxv2::compat::native::acknowledge_promptly(
            qrxv2::compat::NativeSocket(ssh_get_fd(session_)));
    const int n = ssh_channel_read_timeout(channel_, buf, uint32_t(std::min<qint64>(size, INT_MAX)),
                                           0, IDLE_LIMIT_MS);
    if (n > 0)
        return n;
    if (n == SSH_ERROR)
        fail("receiving failed");
    if (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_))
        return 0;
    fail("no answer");
}

// The channel goes first, since it belongs to the session. Resetting the handles lets the
// destructor run after an explicit close or a failed call without freeing twice.
void CipherChoiceTransport::close() {
    if (channel_) {
        ssh_channel_close(channel_);
        ssh_channel_free(channel_);
        channel_ = nullptr;
    }
    if (session_) {
        ssh_disconnect(session_);
        ssh_free(session_);
        session_ = nullptr;
    }
}

// Asks the live session, so call it before close.
QString CipherChoiceTransport::cipher() const {
    return QString::fromLatin1(ssh_get_cipher_out(session_));
}

QString default_negotiated_cipher(const QString& host, quint16 port) {
    ssh_session s = new_session(host, port);
    QString cipher = QStringLiteral("unknown");
    // A failed connection is not an error here: the result stays "unknown".
    if (ssh_connect(s) == SSH_OK) {
        cipher = QString::fromLatin1(ssh_get_cipher_out(s));
        // Poly1305 and GCM ciphers authenticate the data themselves, so a separate MAC is named
        // only for others, as in "aes256-ctr with hmac-sha2-256".
        const char* hmac = ssh_get_hmac_out(s);
        if (hmac && !cipher.contains(QStringLiteral("poly1305")) &&
            !cipher.contains(QStringLiteral("gcm")))
            cipher += QStringLiteral(" with ") + QString::fromLatin1(hmac);
        ssh_disconnect(s);
    }
    ssh_free(s);
    return cipher;
}

}  // namespace bench
