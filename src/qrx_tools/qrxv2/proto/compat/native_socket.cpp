/*
 * Puts one set of socket functions over Winsock and POSIX, with the preprocessor choosing which
 * half is built; only the reading of a peer's address is shared. A NativeSocket is turned back
 * into the platform's handle at each call, and nothing here owns or tracks it, so closing it stays
 * with the caller. After a failed socket call, last_error() supplies the code that would_block(),
 * interrupted() and error_text() interpret; would_block() means wait() and then try again. The
 * option setters that return bool report a refusal, while those that return void drop it.
 */
#include "qrx_tools/qrxv2/proto/compat/native_socket.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

#include <system_error>

#ifdef _WIN32
#include <mutex>
// mingw's mstcpip.h lacks it; the value is Windows' own (mswsock.h).
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#else
#include <fcntl.h>
#include <netinet/tcp.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace qrxv2::compat::native {

namespace {

// Absent for any family but IPv4 and IPv6, or when the conversion fails. The buffer has the IPv6
// length, which also holds any IPv4 text.
std::optional<std::string> address_text(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    unsigned short port = 0;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        if (!::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text))
            return std::nullopt;
        // The port is stored in network byte order: the bytes 0x1F 0x90 become 8080 on any host.
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (!::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text))
            return std::nullopt;
        port = ntohs(v6.sin6_port);
    } else {
        return std::nullopt;
    }
    return std::string(text) + ":" + std::to_string(port);
}

}  // namespace

std::optional<std::string> peer_address(NativeSocket socket) {
    sockaddr_storage address{};
    // In and out: getpeername() reads the room available here and writes back the length used.
    // sockaddr_storage has room for either family.
    AddressLength length = sizeof address;
    if (::getpeername(handle(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    return address_text(address);
}

#ifdef _WIN32

void start() {
    static std::once_flag once;
    // If the start-up throws, call_once leaves the flag unset, so the next call tries again.
    // WSAStartup() returns its error directly, which is why last_error() is not asked.
    std::call_once(once, [] {
        WSADATA data;
        if (const int error = ::WSAStartup(MAKEWORD(2, 2), &data); error != 0)
            throw SocketError("cannot start Winsock: " + error_text(error));
    });
}

int last_error() {
    return ::WSAGetLastError();
}

std::string error_text(int error) {
    // The wide variant: the system's messages are in the user's language, which the 8-bit code
    // page may not hold; the text goes on as UTF-8.
    wchar_t* wide = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in wide, hence the
    // cast of a pointer to the pointer; LocalFree() must release it. IGNORE_INSERTS leaves
    // placeholders such as %1 alone, as no arguments are passed for them.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, DWORD(error), 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
    std::string text;
    if (length > 0 && wide) {
        // The first conversion only measures the UTF-8 bytes, the second writes them. The explicit
        // length keeps a terminating NUL out of the count.
        const int size =
            ::WideCharToMultiByte(CP_UTF8, 0, wide, int(length), nullptr, 0, nullptr, nullptr);
        text.resize(size_t(size));
        ::WideCharToMultiByte(CP_UTF8, 0, wide, int(length), text.data(), size, nullptr, nullptr);
    }
    if (wide)
        ::LocalFree(wide);
    // System messages end in a line break, which would split the code from its text. A code
    // without a message, say 12345, gives "error (12345)".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (text.empty())
        text = "error";
    return text + " (" + std::to_string(error) + ")";
}

std::string resolver_error_text(int code) {
    // getaddrinfo() reports Winsock error codes; gai_strerror() would be its narrow or wide form
    // depending on UNICODE, and not safe across threads.
    return error_text(code);
}

bool would_block(int error) {
    return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS;
}

bool interrupted(int error) {
    return error == WSAEINTR;
}

bool datagram_truncated(int error) {
    return error == WSAEMSGSIZE;
}

int wait(NativeSocket socket, Readiness readiness, int timeout_ms) {
    // select() rather than WSAPoll(), which does not report a failed connect on every version;
    // a failed connect shows in the exception set.
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    // The socket goes into one of the two sets, and always into the exception set, so a failed
    // connect ends the wait with a positive result too.
    FD_SET(handle(socket), readiness == Readiness::Writable ? &writable : &readable);
    FD_SET(handle(socket), &failed);
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 µs. A
    // negative time-out passes a null pointer instead, which waits without bound.
    timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return ::select(0, &readable, &writable, &failed, timeout_ms < 0 ? nullptr : &limit);
}

bool set_nonblocking(NativeSocket socket) {
    u_long on = 1;
    return ::ioctlsocket(handle(socket), FIONBIO, &on) == 0;
}

bool set_not_inherited(NativeSocket socket) {
    return ::SetHandleInformation(reinterpret_cast<HANDLE>(handle(socket)), HANDLE_FLAG_INHERIT,
                                  0) != 0;
}

bool set_no_delay(NativeSocket socket) {
    const BOOL on = TRUE;
    return ::setsockopt(handle(socket), IPPROTO_TCP, TCP_NODELAY,
                        reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

void allow_quick_rebind(NativeSocket) {}

void ignore_unreachable_ports(NativeSocket socket) {
    // FALSE turns the reporting of these resets off. The result is ignored, so a refusal leaves
    // the socket as it was.
    BOOL report = FALSE;
    DWORD unused = 0;
    ::WSAIoctl(handle(socket), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &unused,
               nullptr, nullptr);
}

void acknowledge_promptly(NativeSocket socket) {
    // A frequency of 1 acknowledges every segment instead of waiting for a second one or the delay
    // timer.
    DWORD frequency = 1;
    DWORD returned = 0;
    ::WSAIoctl(handle(socket), SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency, nullptr, 0,
               &returned, nullptr, nullptr);
}

bool acknowledges_promptly(NativeSocket) {
    return false;
}

int send_flags() {
    return 0;  // Winsock never raises a signal
}

void shutdown(NativeSocket socket, Direction direction) {
    ::shutdown(handle(socket), direction == Direction::Sending ? SD_SEND : SD_BOTH);
}

void close(NativeSocket socket) {
    ::closesocket(handle(socket));
}

#else  // POSIX

void start() {}

// Read it straight after the failed call, since any later library call may overwrite errno.
int last_error() {
    return errno;
}

std::string error_text(int error) {
    return std::system_category().message(error);
}

// getaddrinfo() codes are numbered apart from errno values, so error_text() would give the wrong
// message for them.
std::string resolver_error_text(int code) {
    return ::gai_strerror(code);
}

// EINPROGRESS is what a non-blocking connect() gives while it is under way. EAGAIN and EWOULDBLOCK
// are one number on some systems and two on others.
bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS;
}

bool interrupted(int error) {
    return error == EINTR;
}

bool datagram_truncated(int) {
    return false;  // POSIX returns the part that fits
}

int wait(NativeSocket socket, Readiness readiness, int timeout_ms) {
    // poll() reports errors and hang-ups without being asked, so a broken socket also gives a
    // positive result and the next call on it shows the error.
    pollfd p{handle(socket), short(readiness == Readiness::Writable ? POLLOUT : POLLIN), 0};
    return ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
}

bool set_nonblocking(NativeSocket socket) {
    // The flags are read first so that the others survive the change. A failed read gives -1,
    // which must not be combined and written back.
    const int flags = ::fcntl(handle(socket), F_GETFL, 0);
    return flags != -1 && ::fcntl(handle(socket), F_SETFL, flags | O_NONBLOCK) == 0;
}

bool set_not_inherited(NativeSocket socket) {
    // Takes effect at exec: a forked child still holds the descriptor until it runs another
    // program.
    return ::fcntl(handle(socket), F_SETFD, FD_CLOEXEC) == 0;
}

bool set_no_delay(NativeSocket socket) {
    const int on = 1;
    return ::setsockopt(handle(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

// Has to come before bind(), which is where the option is consulted.
void allow_quick_rebind(NativeSocket socket) {
    const int on = 1;
    ::setsockopt(handle(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void ignore_unreachable_ports(NativeSocket) {}

void acknowledge_promptly(NativeSocket socket) {
#ifdef TCP_QUICKACK
    const int on = 1;
    ::setsockopt(handle(socket), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)socket;
#endif
}

bool acknowledges_promptly(NativeSocket socket) {
#ifdef TCP_QUICKACK
    int on = 0;
    socklen_t size = sizeof on;
    return ::getsockopt(handle(socket), IPPROTO_TCP, TCP_QUICKACK, &on, &size) == 0 && on != 0;
#else
    (void)socket;
    return false;
#endif
}

int send_flags() {
#ifdef MSG_NOSIGNAL
    return MSG_NOSIGNAL;  // a closed peer gives EPIPE, not a signal
#else
    return 0;
#endif
}

void shutdown(NativeSocket socket, Direction direction) {
    ::shutdown(handle(socket), direction == Direction::Sending ? SHUT_WR : SHUT_RDWR);
}

// The leading :: matters: a plain close() here would find this very function, as an int converts
// to NativeSocket, and recurse without end.
void close(NativeSocket socket) {
    ::close(handle(socket));
}

#endif

}  // namespace qrxv2::compat::native
