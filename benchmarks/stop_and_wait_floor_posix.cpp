// POSIX sockets: the peer must block in its reads exactly as a unit's service does, without any
// event loop of ours in between. Cores are chosen with Linux's thread affinity.
#include "stop_and_wait_floor.h"

#include "measure.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bench {

namespace {

// Owns one socket and closes it on every way out, exceptions included. It cannot be copied, since
// two owners would close the same descriptor twice. A negative descriptor throws in the
// constructor, so the destructor never sees one.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {
        if (fd_ < 0)
            throw std::runtime_error("cannot make a loopback socket");
    }
    ~Fd() { ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Turns off Nagle's algorithm, which can hold back a small segment until earlier data is
// acknowledged and would add that wait to the round trip.
void no_delay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// TCP keeps no message boundaries, so one recv may bring only part of a packet; the loop goes on
// until `size` bytes are in. False means an error or that the peer closed the connection.
bool read_exactly(int fd, char* buf, int size) {
    for (int done = 0; done < size;) {
        const ssize_t n = ::recv(fd, buf + done, size_t(size - done), 0);
        if (n <= 0)
            return false;
        done += int(n);
    }
    return true;
}

bool write_all(int fd, const char* buf, int size) {
    for (int done = 0; done < size;) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would by default end the whole benchmark.
        const ssize_t n = ::send(fd, buf + done, size_t(size - done), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += int(n);
    }
    return true;
}

#ifdef __linux__
bool pin_to_core(pthread_t thread, int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    return pthread_setaffinity_np(thread, sizeof set, &set) == 0;
}

// The calling thread on `core` while it lives, then back on the cores it had.
class PinnedHere {
public:
    explicit PinnedHere(int core) {
        // Pins only if the old set of cores could be read, so there is always something to
        // restore.
        saved_ = pthread_getaffinity_np(pthread_self(), sizeof before_, &before_) == 0;
        pinned_ = saved_ && pin_to_core(pthread_self(), core);
    }
    ~PinnedHere() {
        if (saved_)
            pthread_setaffinity_np(pthread_self(), sizeof before_, &before_);
    }
    bool pinned() const { return pinned_; }

private:
    cpu_set_t before_;
    bool saved_ = false;
    bool pinned_ = false;
};
#endif

}  // namespace

// Times a client on the calling thread against a peer thread over one connection, one request at a
// time. The caller's pinning lasts until the function returns, by whichever path, and is then
// undone.
std::optional<StopAndWaitFloor> measure_stop_and_wait_floor(Placement placement, int request_size,
                                                            int answer_size, int payload_size,
                                                            int round_trips) {
#ifdef __linux__
    // The count may also be 0 when the system cannot tell, which is treated like a single core.
    if (std::thread::hardware_concurrency() < 2)
        return std::nullopt;
    // The client sits on core 0 in both placements; only the peer's core changes.
    const int unit_core = placement == Placement::one_core ? 0 : 1;
    const PinnedHere client_core(0);
    if (!client_core.pinned())
        return std::nullopt;
#else
    (void)placement;
    return std::nullopt;
#endif
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 at bind, so the system picks one; getsockname writes it back into
    // `address`, which the client connects to below.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }

    // The unit: reads a whole request, answers it, until the client goes.
    std::thread unit([&listener, request_size, answer_size] {
        const int fd = ::accept(listener.get(), nullptr, nullptr);
        if (fd < 0)
            return;
        no_delay(fd);
        std::vector<char> request(static_cast<size_t>(request_size)),
            answer(static_cast<size_t>(answer_size));
        while (read_exactly(fd, request.data(), request_size) &&
               write_all(fd, answer.data(), answer_size)) {
        }
        ::close(fd);
    });
#ifdef __linux__
    // A new thread inherits its creator's cores, here core 0 alone, so for other_cores this call
    // is what moves the peer to core 1.
    pin_to_core(unit.native_handle(), unit_core);
#endif

    std::vector<double> times;
    std::exception_ptr failure;
    // An exception leaving while `unit` is still joinable would end the program, so it is kept
    // here and rethrown after the join. The listener, which the thread uses by reference, also
    // outlives the thread this way.
    try {
        Fd client(::socket(AF_INET, SOCK_STREAM, 0));
        if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect on loopback");
        no_delay(client.get());
        std::vector<char> request(static_cast<size_t>(request_size)),
            answer(static_cast<size_t>(answer_size));
        times.reserve(size_t(round_trips));
        for (int i = 0; i < round_trips; ++i) {
            // The time runs from the first byte written to the last byte of the answer, so it
            // covers both directions and both wake-ups.
            const double t = seconds_of([&] {
                if (!write_all(client.get(), request.data(), request_size) ||
                    !read_exactly(client.get(), answer.data(), answer_size)) {
                    throw std::runtime_error("the loopback peer went away");
                }
            });
            times.push_back(t);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The client is closed, so the unit's read ends; a unit still waiting to accept is woken.
    ::shutdown(listener.get(), SHUT_RDWR);
    unit.join();
    if (failure)
        std::rethrow_exception(failure);
    // The median keeps a few interrupted round trips from shifting the figure. Only the payload
    // counts towards the rate: 8000 bytes in 20 microseconds give 400 million bytes per second,
    // however large the request around them is.
    const double round_trip = median(times);
    return StopAndWaitFloor{round_trip, payload_size / round_trip};
}

}  // namespace bench
