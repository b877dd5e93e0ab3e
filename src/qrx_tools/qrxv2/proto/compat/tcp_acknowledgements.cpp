// The platform spot for prompt acknowledgements: TCP_QUICKACK on Linux, an acknowledgement
// frequency of 1 on Windows.
#include "qrx_tools/qrxv2/proto/compat/tcp_acknowledgements.h"

#ifdef _WIN32
#include <mstcpip.h>
#include <winsock2.h>
#elif defined(__linux__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace qrxv2::compat {

// A Windows build whose headers do not define the control code takes the last branch and does
// nothing.
void acknowledge_promptly(NativeSocket socket) {
#if defined(_WIN32) && defined(SIO_TCP_SET_ACK_FREQUENCY)
    DWORD frequency = 1;
    // WSAIoctl needs somewhere to put the returned byte count when no OVERLAPPED is given, though
    // the count is not used.
    DWORD returned = 0;
    ::WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency,
               nullptr, 0, &returned, nullptr, nullptr);
#elif defined(__linux__)
    const int on = 1;
    ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)socket;
#endif
}

bool acknowledges_promptly(NativeSocket socket) {
#if defined(__linux__)
    // A failed query makes the result false through the && below, so false can also mean that the
    // state could not be read.
    int on = 0;
    socklen_t size = sizeof on;
    return ::getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_QUICKACK, &on, &size) == 0 &&
           on != 0;
#else
    (void)socket;
    return false;
#endif
}

}  // namespace qrxv2::compat
