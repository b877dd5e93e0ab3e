#include "listener.h"

#include "qrx_tools/qrxv2/proto/compat/native_socket.h"

#include <QTcpServer>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

namespace unitsim {

namespace {

// Keeps accepted sockets raw: whoever serves the connection (libssh, or a QTcpSocket on the
// connection's own thread) takes the descriptor over.
class RawSocketServer : public QTcpServer {
public:
    std::vector<qintptr> take_accepted() { return std::exchange(accepted_, {}); }

protected:
    void incomingConnection(qintptr socket) override { accepted_.push_back(socket); }

private:
    std::vector<qintptr> accepted_;
};

constexpr int ACCEPT_WAIT_MS = 100;

}  // namespace

quint16 Listener::listen(const QHostAddress& address, quint16 port, AcceptHandler on_accept,
                         IdleHandler on_idle) {
    on_accept_ = std::move(on_accept);
    on_idle_ = std::move(on_idle);
    // Shared with the thread, which may still be inside set_value() when this call returns.
    auto bound = std::make_shared<std::promise<std::pair<quint16, QString>>>();
    auto result = bound->get_future();
    // The server is made, used and destroyed on the listener's thread, as Qt wants.
    thread_ = std::thread([this, address, port, bound] {
        run(address, port, [bound](quint16 p, QString error) { bound->set_value({p, error}); });
    });
    const auto [bound_port, error] = result.get();
    if (!error.isEmpty()) {
        thread_.join();
        throw std::runtime_error(error.toStdString());
    }
    return bound_port;
}

void Listener::run(QHostAddress address, quint16 port,
                   std::function<void(quint16, QString)> ready) {
    RawSocketServer server;
    if (!server.listen(address, port)) {
        ready(0, QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(address.toString())
                     .arg(port)
                     .arg(server.errorString()));
        return;
    }
    ready(server.serverPort(), {});
    while (!stopping_.load()) {
        server.waitForNewConnection(ACCEPT_WAIT_MS);
        for (qintptr socket : server.take_accepted()) on_accept_(socket);
        if (on_idle_)
            on_idle_();
    }
    server.close();
}

void Listener::close() {
    stopping_.store(true);
    if (thread_.joinable())
        thread_.join();
}

QString Listener::peer_of(qintptr socket) {
    const auto peer = qrxv2::compat::native::peer_address(socket);
    return peer ? QString::fromStdString(*peer) : QStringLiteral("unknown peer");
}

}  // namespace unitsim
