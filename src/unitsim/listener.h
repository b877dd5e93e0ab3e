#pragma once
// A TCP port that a unit listens on, with a thread of its own that accepts connections and hands
// each raw socket to the owner. Qt does the listening, so no platform call is needed here.
#include <QHostAddress>
#include <QString>
#include <atomic>
#include <functional>
#include <thread>

namespace unitsim {

class Listener {
public:
    // Called on the listener's thread for every accepted socket, which it then owns.
    using AcceptHandler = std::function<void(qintptr socket)>;
    // Called on the listener's thread between accepts, a few times a second.
    using IdleHandler = std::function<void()>;

    Listener() = default;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() { close(); }

    // Binds and starts accepting; returns the port bound (useful when 0 asked for any free one).
    // Throws std::runtime_error naming the address when the port cannot be bound.
    quint16 listen(const QHostAddress& address, quint16 port, AcceptHandler on_accept,
                   IdleHandler on_idle = {});
    // Stops accepting and ends the thread; safe twice.
    void close();

    // "address:port" of an accepted socket's other end, or "unknown peer", for the log.
    static QString peer_of(qintptr socket);

private:
    void run(QHostAddress address, quint16 port, std::function<void(quint16, QString)> ready);

    AcceptHandler on_accept_;
    IdleHandler on_idle_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace unitsim
