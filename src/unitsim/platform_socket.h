#pragma once
// The few raw-socket calls the simulator needs beyond Qt and libssh, one implementation per
// platform (POSIX sockets or Winsock).
#include <QString>
#include <QtGlobal>

namespace unitsim::platform {

// Wakes every thread blocked on the socket (its reads then see the end of the stream); the
// owner still closes it.
void shutdown_socket(qintptr socket);

// Sends small writes at once (no Nagle delay). libssh writes each SSH packet on its own, so a
// reply followed by another packet would otherwise wait for the client's delayed acknowledgement.
void send_without_delay(qintptr socket);

// "address:port" of the other end, or "unknown peer".
QString peer_of(qintptr socket);

}  // namespace unitsim::platform
