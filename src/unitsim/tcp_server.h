#pragma once
// The management service on a plain TCP port of its own, for the client's TCP transport: the
// same service as behind the SSH channel, without login.
#include "connection_threads.h"
#include "listener.h"
#include "simulated_unit.h"
#include "stop_flag.h"

#include <QHostAddress>

namespace unitsim {

class TcpServer {
public:
    explicit TcpServer(SimulatedUnit& unit) : unit_(unit) {}
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;
    ~TcpServer() { close(); }

    // Starts serving; returns the port bound. Throws std::runtime_error when it cannot bind.
    quint16 listen(const QHostAddress& address, quint16 port);
    // Stops accepting, ends every connection and joins every thread; safe twice.
    void close();

private:
    void serve(qintptr socket);

    SimulatedUnit& unit_;
    StopFlag stop_;
    ConnectionThreads connections_;
    Listener listener_;
    bool closed_ = false;
};

}  // namespace unitsim
