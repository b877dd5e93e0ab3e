// POSIX sockets and blocking threads: a delay must be kept to tens of microseconds, without an
// event loop's timer granularity in between.
#include "delay_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

void no_delay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// One direction, on one thread: whatever arrives is held until half the delay has passed since
// it was read, then sent. In a stop-and-wait exchange nothing else arrives meanwhile; a piece that
// does waits a little longer than the delay (its time counts from its read), which can only make
// the measured update slower. One thread instead of a reader and a writer spares a hand-over per
// piece, which on a busy machine costs more than the delay's precision allows.
class Pump {
public:
    Pump(int from, int to, Clock::duration delay) : from_(from), to_(to), delay_(delay) {
        thread_ = std::thread([this] { run(); });
    }
    ~Pump() { thread_.join(); }

private:
    void run() {
        // The default timer slack (50 us) would add to every held piece.
        ::prctl(PR_SET_TIMERSLACK, 1UL);
        std::vector<char> buf(65536);
        for (;;) {
            const ssize_t n = ::recv(from_, buf.data(), buf.size(), 0);
            if (n <= 0) {
                ::shutdown(to_, SHUT_WR);
                return;
            }
            hold_until(Clock::now() + delay_);
            for (ssize_t done = 0; done < n;) {
                const ssize_t sent = ::send(to_, buf.data() + done, size_t(n - done), MSG_NOSIGNAL);
                if (sent <= 0) {
                    ::shutdown(from_, SHUT_RD);
                    return;
                }
                done += sent;
            }
        }
    }

    // A sleep wakes late by tens of microseconds (more on a busy machine), which twice per round
    // trip would lengthen the delay itself: sleep to just before the time, then yield until it.
    static void hold_until(Clock::time_point due) {
        constexpr auto SPIN = std::chrono::microseconds(100);
        if (due - Clock::now() > SPIN)
            std::this_thread::sleep_until(due - SPIN);
        while (Clock::now() < due) std::this_thread::yield();
    }

    int from_;
    int to_;
    Clock::duration delay_;
    std::thread thread_;
};

class Connection {
public:
    Connection(int client, int unit, Clock::duration one_way)
        : client_(client), unit_(unit), up_(client, unit, one_way), down_(unit, client, one_way) {}
    ~Connection() {
        // Pumps join in their destructors (members go in reverse order), then the sockets close.
    }
    void stop() {
        ::shutdown(client_, SHUT_RDWR);
        ::shutdown(unit_, SHUT_RDWR);
    }
    int client_;
    int unit_;

private:
    Pump up_;
    Pump down_;
};

}  // namespace

struct DelayRelay::State {
    int listener = -1;
    uint16_t port = 0;
    uint16_t target = 0;
    Clock::duration one_way{};
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<std::unique_ptr<Connection>> connections;
    std::thread acceptor;
};

DelayRelay::DelayRelay(uint16_t target_port, std::chrono::microseconds round_trip_delay)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.target = target_port;
    s.one_way = round_trip_delay / 2;
    s.listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any = loopback(0);
    socklen_t len = sizeof any;
    if (s.listener < 0 || ::bind(s.listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::listen(s.listener, 16) != 0 ||
        ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&any), &len) != 0)
        throw std::runtime_error("the delay relay cannot listen on loopback");
    s.port = ntohs(any.sin_port);
    s.acceptor = std::thread([&s] {
        for (;;) {
            const int client = ::accept(s.listener, nullptr, nullptr);
            if (client < 0 || s.stopping)
                return;
            const int unit = ::socket(AF_INET, SOCK_STREAM, 0);
            const sockaddr_in to = loopback(s.target);
            if (unit < 0 ||
                ::connect(unit, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                ::close(client);
                if (unit >= 0)
                    ::close(unit);
                continue;
            }
            no_delay(client);
            no_delay(unit);
            std::lock_guard lock(s.mutex);
            s.connections.push_back(std::make_unique<Connection>(client, unit, s.one_way));
        }
    });
}

DelayRelay::~DelayRelay() {
    State& s = *state_;
    s.stopping = true;
    ::shutdown(s.listener, SHUT_RDWR);
    s.acceptor.join();
    ::close(s.listener);
    std::lock_guard lock(s.mutex);
    for (auto& c : s.connections) c->stop();
    for (auto& c : s.connections) {
        const int client = c->client_;
        const int unit = c->unit_;
        c.reset();
        ::close(client);
        ::close(unit);
    }
}

uint16_t DelayRelay::port() const {
    return state_->port;
}

}  // namespace bench
