#pragma once
// Everything a simulated unit serves apart from discovery: its SSH server and, when asked for,
// its management service on a plain TCP port.
#include "simulated_unit.h"
#include "ssh_server.h"
#include "tcp_server.h"

#include <QHostAddress>
#include <memory>
#include <optional>

namespace unitsim {

struct UnitServiceConfig {
    UnitSettings settings;
    QHostAddress address;   // where the unit listens (its "ip")
    quint16 ssh_port = 22;  // the discovery reply's "qrx_port"; 0 picks a free one
    // A port the description names must be served; the default 22 only when it is free (the
    // unit then answers discovery but takes no SSH).
    bool ssh_port_required = true;
    std::optional<quint16> tcp_port;  // the plain management port, if any; 0 picks a free one
};

class UnitServices {
public:
    // Prepares the state folder and the host key; throws when either fails.
    explicit UnitServices(UnitServiceConfig config);
    UnitServices(const UnitServices&) = delete;
    UnitServices& operator=(const UnitServices&) = delete;
    ~UnitServices() { close(); }

    // Binds the ports; throws std::runtime_error naming the one that could not be bound.
    void listen();
    // Ends every connection; safe twice.
    void close();

    SimulatedUnit& unit() { return unit_; }
    quint16 ssh_port() const { return ssh_port_; }
    std::optional<quint16> tcp_port() const { return tcp_port_; }

private:
    UnitServiceConfig config_;
    SimulatedUnit unit_;
    SshServer ssh_;
    std::unique_ptr<TcpServer> tcp_;
    quint16 ssh_port_ = 0;
    std::optional<quint16> tcp_port_;
};

}  // namespace unitsim
