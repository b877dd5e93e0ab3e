#pragma once
// One client's SSH connection to a unit, from key exchange to the end of its management channel.
// It owns its libssh session and runs on a thread of its own.
#include "simulated_unit.h"
#include "stop_flag.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <QString>
#include <mutex>

namespace unitsim {

class SshConnection {
public:
    // Takes over `session`, which ssh_bind_accept_fd has tied to `socket`.
    SshConnection(SimulatedUnit& unit, ssh_session session, qintptr socket, QString peer,
                  const StopFlag& stop);
    SshConnection(const SshConnection&) = delete;
    SshConnection& operator=(const SshConnection&) = delete;
    ~SshConnection() { close(); }

    // The whole life of the connection; returns when it has ended.
    void run();
    // From another thread: breaks a blocking wait on the socket so run() returns soon.
    void wake();
    // Frees the channel and the session (closing the socket); safe twice.
    void close();

private:
    bool authenticate_and_open_channel();
    int on_password(const char* user, const char* password);
    int on_message(ssh_message message);

    static int password_callback(ssh_session, const char* user, const char* password, void* self);
    static int none_callback(ssh_session, const char* user, void* self);
    static int message_callback(ssh_session, ssh_message message, void* self);

    SimulatedUnit& unit_;
    UnitFaults faults_;  // those of this connection, from its first password on
    bool counted_ = false;
    ssh_session session_;
    ssh_channel channel_ = nullptr;
    qintptr socket_;
    QString peer_;
    const StopFlag& stop_;
    ssh_server_callbacks_struct callbacks_{};
    bool authenticated_ = false;
    int failed_logins_ = 0;
    std::mutex socket_mutex_;  // wake() must not touch a socket that close() has released
    bool socket_open_ = true;
};

}  // namespace unitsim
