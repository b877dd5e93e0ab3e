#include "qrx_tools/qrxv2/proto/qrx/client.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/error/errors.h"
#include "qrx_tools/qrxv2/proto/qrx/constants.h"
#include "qrx_tools/qrxv2/proto/qrx/transaction.h"
#include "qrx_tools/qrxv2/proto/qrx/transport_socket.h"
#include "qrx_tools/qrxv2/proto/qrx/transport_ssh.h"

#include <string>
#include <utility>

namespace qrxv2 {

using qrx::CTRL_CODE;

namespace {

QString hex2(uint32_t v) {
    return hex_upper(v, 2);
}

// A control exchange is as short as a request: its answer is complete within the same bound, or a
// unit that drips it (one byte now and then, each starting the idle wait afresh) would hold the
// session for ever.
ReceiveDeadline control_deadline(const QRXClient& client, const char* exchange) {
    const double seconds = client.request_bounds().deadline_seconds;
    return ReceiveDeadline{
        std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(seconds)),
        QStringLiteral("the unit at %1 did not complete its answer to the %2 within %3 s")
            .arg(client.unit_address(), QLatin1String(exchange), QString::number(seconds))
            .toStdString()};
}

// The requests that move large data (the firmware upload) in the large packets.
bool is_transfer_opcode(uint32_t opcode) {
    // These opcodes also decide which requests may wait long for an answer, see request().
    return opcode == qrx::OPCODE_FORCE_UPGRADE || opcode == qrx::OPCODE_400F;
}

}  // namespace

QRXClient::QRXClient(QString host, std::optional<int> port, std::optional<double> timeout)
    : host_(std::move(host)), port_(port), timeout_(timeout) {}

QRXEndpoint QRXClient::endpoint_for(const std::optional<QString>& user,
                                    const std::optional<QString>& password) const {
    const int given = port_.value_or(0);
    // An absent port and port 0 both arrive here as 0, and then the presence of a user picks the
    // default: 22 with one, 20002 without.
    const int port = given != 0 ? given : (user ? qrx::SSH_DEFAULT_PORT : qrx::LISTEN_PORT);
    // Checked while still an int: the cast to uint16_t below would turn 65536 into 0 and connect
    // elsewhere.
    if (port < 0 || port > 65535) {
        throw compat::SocketError("port " + std::to_string(port) + " is out of range");
    }
    return QRXEndpoint{host_, uint16_t(port), timeout_, user, password};
}

void QRXClient::login(const std::optional<QString>& user, const std::optional<QString>& password) {
    QRXEndpoint endpoint = endpoint_for(user, password);
    endpoint.roster_check = roster_check_;
    std::unique_ptr<QRXTransport> opened;
    if (endpoint.user) {
        opened = std::make_unique<QRXTransportSSH>(endpoint);
    } else {
        opened = std::make_unique<QRXTransportSocket>(endpoint);
    }
    use_transport(std::move(opened));
    connected_port_ = endpoint.port;
}

QString QRXClient::unit_address() const {
    // connected_port_ survives close(), so messages written after the session ended still name the
    // port that was used. With neither port known, the host stands alone.
    const std::optional<int> port = connected_port_ ? connected_port_ : port_;
    return port ? host_ + QLatin1Char(':') + QString::number(*port) : host_;
}

void QRXClient::use_transport(std::unique_ptr<QRXTransport> transport) {
    // The assignment destroys the transport held before, so pointers obtained from transport()
    // become invalid.
    transport_ = std::move(transport);
    closed_ = false;
}

QRXTransport& QRXClient::open_transport() {
    if (!transport_) {
        throw compat::PreconditionError(closed_ ? "the management session is closed"
                                                : "the management session is not logged in");
    }
    return *transport_;
}

void QRXClient::assoc() {
    QRXPacket pkt;
    pkt.prepare_ctrl_request(CTRL_CODE::ASSOC_REQ);
    send(pkt);
    recv(pkt, control_deadline(*this, "association"));
    const Header& ctrl = pkt.ctrl_hdr();
    if (pkt.ctrl_code() != int(CTRL_CODE::ASSOC_ACC)) {
        throw CtrlCodeMismatchError(int(CTRL_CODE::ASSOC_ACC), pkt.ctrl_code(),
                                    int(ctrl.getfield("reason")));
    }
    const uint32_t major = ctrl.getfield("major_ver");
    const uint32_t minor = ctrl.getfield("minor_ver");
    if (major != qrx::MAJOR_VERSION || minor != qrx::MINOR_VERSION) {
        throw VersionMismatchError(hex2(qrx::MAJOR_VERSION) + "." + hex2(qrx::MINOR_VERSION),
                                   hex2(major) + "." + hex2(minor));
    }
    pkt.prepare_ctrl_request(CTRL_CODE::ASSOC_ACC);
    send(pkt);
}

void QRXClient::request_token() {
    // Assigned only once the request has returned, so a failed one leaves the earlier token in
    // place.
    token_ = request(uint32_t(qrx::PROTO_OPCODE::TOKEN_NEW), QByteArray());
}

std::optional<QByteArray> QRXClient::request(uint32_t opcode,
                                             const std::optional<QByteArray>& inbytes,
                                             const std::optional<QString>& infile,
                                             const std::optional<QString>& outfile,
                                             int /*findall*/) {
    return run_transaction(opcode, [&](QRXTransaction& transaction) {
        return transaction.sendrecv(inbytes, infile, outfile);
    });
}

std::optional<QByteArray> QRXClient::request_from(uint32_t opcode,
                                                  std::shared_ptr<const InputSource> source) {
    return run_transaction(opcode, [&](QRXTransaction& transaction) {
        return transaction.sendrecv(std::move(source));
    });
}

std::optional<QByteArray> QRXClient::run_transaction(
    uint32_t opcode, const std::function<std::optional<QByteArray>(QRXTransaction&)>& body) {
    QRXTransaction transaction(*this, new_tid(), opcode);
    transaction.set_progress(progress_);
    // Only an upload's transfer may wait long for the unit's answers (it writes its flash);
    // the session's own exchanges (the token) are bounded by the session's time-out.
    struct SlowAnswers {
        QRXTransport* transport;
        explicit SlowAnswers(QRXTransport* t) : transport(t) {
            if (transport)
                transport->allow_slow_answers(true);
        }
        ~SlowAnswers() {
            if (transport)
                transport->allow_slow_answers(false);
        }
    };
    std::optional<SlowAnswers> slow;
    if (is_transfer_opcode(opcode))
        slow.emplace(transport_.get());
    return body(transaction);
}

void QRXClient::send_hello() {
    QRXPacket pkt;
    pkt.prepare_ctrl_request(CTRL_CODE::HELLO);
    send(pkt);
    recv(pkt, control_deadline(*this, "hello"));
    if (pkt.ctrl_code() != int(CTRL_CODE::HELLO)) {
        throw CtrlCodeMismatchError(int(CTRL_CODE::HELLO), pkt.ctrl_code(),
                                    int(pkt.ctrl_hdr().getfield("reason")));
    }
}

void QRXClient::verify_token() {
    if (!token_)
        throw compat::PreconditionError("no session token to verify: request one first");
    // The reply replaces the stored token, so the value sent is not necessarily the one kept.
    token_ = request(uint32_t(qrx::PROTO_OPCODE::TOKEN_VER), *token_);
}

// Sends the farewell without waiting for an answer; the transport stays open until close().
void QRXClient::disassoc() {
    QRXPacket pkt;
    pkt.prepare_ctrl_request(CTRL_CODE::BYE);
    send(pkt);
}

void QRXClient::close() {
    // Without a transport closed_ is left alone, so a session that never logged in is still
    // reported as not logged in rather than closed.
    if (!transport_)
        return;
    transport_->close();
    transport_.reset();
    closed_ = true;
}

void QRXClient::send(const QRXPacketBase& pkt) {
    // Only the first size() bytes go out, since the packet's buffer can be larger than the packet.
    const ByteView wire = pkt.mem().sub(0, pkt.size());
    open_transport().sendall(reinterpret_cast<const char*>(wire.data()), wire.length());
}

void QRXClient::recvall_into(const ByteView& view, qint64 count,
                             const std::optional<ReceiveDeadline>& deadline) {
    QRXTransport& transport = open_transport();
    auto receive = [&](char* into, qint64 want) {
        if (!deadline)
            return transport.recv_into(into, want);
        const qint64 got = transport.recv_into_until(into, want, deadline->at);
        // A negative count means that the deadline passed, while 0 means that the peer closed the
        // connection; the callers of this lambda handle the 0.
        if (got < 0)
            throw compat::TimeoutError(deadline->expired);
        return got;
    };
    qint64 pos = 0;
    // A stream may deliver fewer bytes than asked: for a count of 20, a first piece of 8 leaves 12
    // to ask for at position 8.
    while (pos < count) {
        const qint64 want = count - pos;
        qint64 got;
        // For 150 bytes announced and a view of 100, the other branch runs: a piece of 60 is
        // stored, and a next one of 50 would end at 110, so its write fails.
        if (want <= view.length() - pos) {
            // The usual case: the bytes land at their final place in the packet's buffer.
            got = receive(reinterpret_cast<char*>(view.data()) + pos, want);
            if (got == 0)
                throw ConnectionError(QStringLiteral("was closed"));
        } else {
            // More is announced than the buffer holds: take the piece aside, and storing it
            // fails with the view's bounds error before anything lands past the buffer.
            QByteArray piece(int(want), Qt::Uninitialized);
            // Cut to what really came, so that an empty piece means a closed connection and no
            // uninitialized bytes are stored.
            piece.truncate(int(receive(piece.data(), want)));
            if (piece.isEmpty())
                throw ConnectionError(QStringLiteral("was closed"));
            view.write(pos, pos + piece.size(), piece);
            got = piece.size();
        }
        pos += got;
    }
}

// Reads in the order control header, management header, payload, because each part tells whether
// and how much to read next. One deadline, when given, covers all three reads together.
void QRXClient::recv(QRXPacketBase& pkt, const std::optional<ReceiveDeadline>& deadline) {
    const ByteView& mem = pkt.mem();
    const Header& mgmt = pkt.mgmt_hdr();
    const Header& business = pkt.business_hdr();

    recvall_into(mem.sub(pkt.ctrl_hdr().offset()), qrx::CTRL_HDR_SIZE, deadline);
    if (!pkt.is_data())
        return;  // the caller judges the control code

    recvall_into(mem.sub(mgmt.offset()), qrx::MGMT_HDR_SIZE, deadline);
    if (const uint32_t err = mgmt.getfield("errcode"); err != 0)
        throw ManagementError(int(err));
    const qint64 payload_size = mgmt.getfield("payload_size");
    // The announced size includes the business header, so a smaller one would leave the fields
    // checked below partly unfilled.
    if (payload_size < qrx::BUSINESS_HDR_SIZE) {
        throw CorruptedPacketError(QStringLiteral("Payload size is smaller than business header"));
    }

    // The business header and the body behind it arrive in this single read.
    recvall_into(mem.sub(business.offset()), payload_size, deadline);
    if (const uint32_t type = business.getfield("type"); type != qrx::BUSINESS_TYPE) {
        throw VersionMismatchError(hex2(qrx::BUSINESS_TYPE), hex2(type),
                                   QStringLiteral("Business Type"));
    }
    if (const uint32_t ver = business.getfield("ver"); ver != qrx::BUSINESS_VERSION) {
        throw VersionMismatchError(hex2(qrx::BUSINESS_VERSION), hex2(ver),
                                   QStringLiteral("Business Version"));
    }
    // Judged before the checksum, so a packet with both an error code and a wrong sum is reported
    // as the unit's error.
    if (const uint32_t err = business.getfield("errcode"); err != 0)
        throw BusinessError(int(err));
    const uint32_t received = mgmt.getfield("checksum");
    // The length passed is that of the whole packet, both leading headers included, not of the
    // payload alone.
    const uint32_t computed =
        pkt.calc_checksum(qrx::CTRL_HDR_SIZE + qrx::MGMT_HDR_SIZE + payload_size);
    if (received != computed) {
        throw ChecksumError(QStringLiteral("QRX packet payload"), received, computed);
    }
}

}  // namespace qrxv2
