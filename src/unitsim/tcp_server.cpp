/*
 * Accepts TCP clients and runs the management service for each on a thread of its own. The
 * listener hands over a bare descriptor; the new thread wraps it in a socket, adapts that to a
 * byte stream and stays in the serving loop until it ends. One stop flag is shared by these
 * threads, and closing the server raises it.
 */
#include "tcp_server.h"

#include "management_service.h"
#include "stream_bridge.h"

#include "qrx_tools/qrxv2/proto/compat/native_socket.h"

#include <QTcpSocket>

namespace unitsim {

namespace native = qrxv2::compat::native;

namespace {

// How long an answer may take to leave; a client that reads nothing for so long is gone.
constexpr int WRITE_LIMIT_MS = 30000;

class SocketStream : public ByteStream {
public:
    explicit SocketStream(QTcpSocket& socket) : socket_(socket) {}

    std::optional<qint64> read(char* buf, qint64 max, std::chrono::milliseconds wait) override {
        // Bytes already buffered are returned without waiting, since waitForReadyRead only reports
        // new arrivals: after 20000 bytes, a read of 16384 leaves 3616 for the next call. They are
        // also handed out before a disconnect is reported.
        if (socket_.bytesAvailable() == 0 && !socket_.waitForReadyRead(int(wait.count()))) {
            if (socket_.state() != QAbstractSocket::ConnectedState)
                return std::nullopt;
            return 0;
        }
        const qint64 n = socket_.read(buf, max);
        if (n < 0)
            return std::nullopt;
        return n;
    }

    bool write_all(const QByteArray& bytes) override {
        if (socket_.write(bytes) != bytes.size())
            return false;
        // The limit applies to each wait, not to the whole answer.
        while (socket_.bytesToWrite() > 0) {
            if (!socket_.waitForBytesWritten(WRITE_LIMIT_MS))
                return false;
        }
        return true;
    }

private:
    QTcpSocket& socket_;
};

}  // namespace

quint16 TcpServer::listen(const QHostAddress& address, quint16 port) {
    const quint16 bound = listener_.listen(
        address, port,
        [this](qintptr socket) { connections_.spawn([this, socket] { serve(socket); }); },
        [this] { connections_.reap(); });
    unit_.log(QStringLiteral("management over TCP on %1:%2").arg(address.toString()).arg(bound));
    return bound;
}

// On the connection's own thread, where its socket object lives and dies.
void TcpServer::serve(qintptr socket_descriptor) {
    QTcpSocket socket;
    const QString peer = Listener::peer_of(socket_descriptor);
    native::set_no_delay(socket_descriptor);
    if (!socket.setSocketDescriptor(socket_descriptor)) {
        native::shutdown(socket_descriptor, native::Direction::Both);
        return;
    }
    if (unit_.power().is_rebooting()) {
        unit_.log(QStringLiteral("%1 tcp connection closed: rebooting").arg(peer));
        // Leaving the function destroys the socket, which closes the connection.
        return;
    }
    unit_.log(QStringLiteral("%1 tcp connection").arg(peer));
    SocketStream stream(socket);
    ManagementService service(unit_, peer);
    serve_stream(stream, service, unit_, stop_);
    socket.close();
}

void TcpServer::close() {
    if (closed_)
        return;
    closed_ = true;
    // The flag goes up first so that serving loops can leave by themselves; accepting ends before
    // the threads are stopped, so that no new one is spawned behind them.
    stop_.request_stop();
    listener_.close();
    connections_.stop_all();
}

}  // namespace unitsim
