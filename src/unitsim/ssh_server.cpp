#include "ssh_server.h"

#include "event_log.h"
#include "ssh_connection.h"

#include "qrx_tools/qrxv2/proto/compat/native_socket.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

#include <memory>

namespace unitsim {

using qrxv2::compat::SSHError;
namespace native = qrxv2::compat::native;

SshSessionGauge& SshSessionGauge::process() {
    static SshSessionGauge gauge;
    return gauge;
}

void SshSessionGauge::opened() {
    std::lock_guard lock(mutex_);
    // Going from 2 open to 1 and back to 2 logs nothing; only a third session at once is a new
    // peak.
    if (++open_ > peak_) {
        peak_ = open_;
        // Under the lock, so the peaks are logged in the order they were reached.
        log_event(QStringLiteral("ssh sessions open at once: new peak %1").arg(peak_));
    }
}

void SshSessionGauge::closed() {
    std::lock_guard lock(mutex_);
    if (--open_ == 0)
        log_event(QStringLiteral("ssh sessions open at once: none now"));
}

int SshSessionGauge::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

SshServer::SshServer(SimulatedUnit& unit) : unit_(unit) {
    SshKey key = unit.faults().new_host_key ? make_ephemeral_host_key()
                                            : load_or_create_host_key(unit.host_key_path());
    fingerprint_ = fingerprint_of(key.get());
    bind_ = ssh_bind_new();
    if (bind_ == nullptr)
        throw SSHError("cannot make an SSH server");
    bool process_config = false;  // the machine's own sshd settings are not the unit's
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &process_config);
    // The bind takes the key over and frees it with itself.
    if (ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, key.get()) != SSH_OK) {
        // The message lives in the bind, so it is copied before the bind is freed. The bind is
        // freed here because the destructor does not run when a constructor throws.
        const std::string why = ssh_get_error(bind_);
        ssh_bind_free(bind_);
        bind_ = nullptr;
        throw SSHError("cannot use the host key: " + why);
    }
    key.release();
}

quint16 SshServer::listen(const QHostAddress& address, quint16 port) {
    const quint16 bound = listener_.listen(
        address, port, [this](qintptr socket) { accept(socket); }, [this] { connections_.reap(); });
    unit_.log(QStringLiteral("ssh listening on %1:%2, host key %3")
                  .arg(address.toString())
                  .arg(bound)
                  .arg(fingerprint_));
    return bound;
}

// On the listener's thread: the bind is only ever used here, so it needs no lock.
void SshServer::accept(qintptr socket) {
    const QString peer = Listener::peer_of(socket);
    native::set_no_delay(socket);
    ssh_session session = ssh_new();
    if (session == nullptr) {
        native::shutdown(socket, native::Direction::Both);
        return;
    }
    if (ssh_bind_accept_fd(bind_, session, socket_t(socket)) != SSH_OK) {
        unit_.log(QStringLiteral("%1 ssh accept failed: %2").arg(peer, ssh_get_error(bind_)));
        ssh_free(session);  // the session owns the socket once accepted, and closes it here
        return;
    }
    // Tested only after the accept, when the session owns the socket and ssh_free() closes both.
    if (unit_.power().is_rebooting()) {
        unit_.log(QStringLiteral("%1 ssh connection closed: rebooting").arg(peer));
        ssh_free(session);
        return;
    }
    // Both callbacks below share ownership, so wake() finds a live object even if run() has
    // already returned.
    auto connection = std::make_shared<SshConnection>(unit_, session, socket, peer, stop_);
    unit_.log(QStringLiteral("%1 ssh connection").arg(peer));
    // Counted before the thread starts, so its closed() cannot come first and take the count below
    // zero.
    SshSessionGauge::process().opened();
    connections_.spawn(
        [connection] {
            connection->run();
            SshSessionGauge::process().closed();
        },
        [connection] { connection->wake(); });
}

void SshServer::close() {
    if (closed_)
        return;
    closed_ = true;
    // The flag goes first so that waiting connections see it, then the listener closes so that no
    // new ones arrive while the threads are ended. The bind is freed last because accept() uses
    // it.
    stop_.request_stop();
    listener_.close();
    connections_.stop_all();
    if (bind_)
        ssh_bind_free(bind_);
    bind_ = nullptr;
}

}  // namespace unitsim
