#pragma once
// A unit's SSH server on libssh's server API: one port per unit, password authentication with
// the owner's account, and nothing but "direct-tcpip" channels to 127.0.0.1:20002, each bridged
// to a management service of its own. Every connection runs on a thread of its own.
#include "connection_threads.h"
#include "host_key.h"
#include "listener.h"
#include "simulated_unit.h"
#include "stop_flag.h"

#include <libssh/server.h>
#include <QHostAddress>
#include <mutex>

namespace unitsim {

// The SSH sessions open at once across every unit of the simulator process, from the accepted
// connection to the end of its thread. Each new peak is logged as
//   ssh sessions open at once: new peak 7
// so that a test can tell the most sessions a client ever held open, and the moment none is left
// as
//   ssh sessions open at once: none now
// (a session's thread ends a little after its management stream has closed).
class SshSessionGauge {
public:
    static SshSessionGauge& process();

    void opened();
    void closed();
    int peak() const;

private:
    mutable std::mutex mutex_;
    int open_ = 0;
    int peak_ = 0;
};

class SshServer {
public:
    // Loads or makes the unit's host key (a fresh, unstored one with the "new_host_key" fault).
    explicit SshServer(SimulatedUnit& unit);
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;
    ~SshServer() { close(); }

    // Starts serving; returns the port bound. Throws std::runtime_error when it cannot bind.
    quint16 listen(const QHostAddress& address, quint16 port);
    // Stops accepting, ends every connection and joins every thread; safe twice.
    void close();

    QString host_key_fingerprint() const { return fingerprint_; }

private:
    void accept(qintptr socket);

    SimulatedUnit& unit_;
    ssh_bind bind_ = nullptr;
    QString fingerprint_;
    StopFlag stop_;
    ConnectionThreads connections_;
    Listener listener_;
    bool closed_ = false;
};

}  // namespace unitsim
