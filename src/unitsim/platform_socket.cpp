/*
 * Wraps a few calls on a raw socket descriptor, choosing Winsock or POSIX at compile time and
 * casting the qintptr to the type each API wants. Only peer_of() reports a failure, through its
 * text.
 */
#include "platform_socket.h"

#include <QHostAddress>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace unitsim::platform {

void shutdown_socket(qintptr socket) {
#ifdef _WIN32
    ::shutdown(SOCKET(socket), SD_BOTH);
#else
    ::shutdown(int(socket), SHUT_RDWR);
#endif
}

void send_without_delay(qintptr socket) {
    const int on = 1;
#ifdef _WIN32
    ::setsockopt(SOCKET(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                 sizeof on);
#else
    ::setsockopt(int(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
#endif
}

QString peer_of(qintptr socket) {
    // sockaddr_storage has room for IPv4 and IPv6 addresses alike; the family is known only after
    // the call.
    sockaddr_storage addr{};
#ifdef _WIN32
    int len = sizeof addr;
    const bool ok = ::getpeername(SOCKET(socket), reinterpret_cast<sockaddr*>(&addr), &len) == 0;
#else
    socklen_t len = sizeof addr;
    const bool ok = ::getpeername(int(socket), reinterpret_cast<sockaddr*>(&addr), &len) == 0;
#endif
    if (!ok)
        return QStringLiteral("unknown peer");
    QHostAddress host(reinterpret_cast<const sockaddr*>(&addr));
    quint16 port = 0;
    if (addr.ss_family == AF_INET) {
        // The port is stored in network byte order: without ntohs(), port 22 would read as 5632 on
        // a little-endian machine.
        port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    }
    return QStringLiteral("%1:%2").arg(host.toString()).arg(port);
}

}  // namespace unitsim::platform
