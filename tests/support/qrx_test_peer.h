#pragma once
// A unit's management service on a real TCP port of the loopback address, for tests: it runs
// the unit model on every connection, each on its own thread, and keeps what each session saw.
#include "qrx_tools/qrxv2/proto/compat/tcp_socket.h"
#include "support/qrx_unit_model.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace test {

struct QrxPeerOptions {
    QrxUnitBehaviour behaviour;
    bool keep_wire = true;
    // Answers go out one byte at a time with this pause in between (0: at once).
    std::chrono::milliseconds drip{0};
};

class QrxTestPeer {
public:
    explicit QrxTestPeer(QrxPeerOptions options = {});
    ~QrxTestPeer();
    QrxTestPeer(const QrxTestPeer&) = delete;
    QrxTestPeer& operator=(const QrxTestPeer&) = delete;

    uint16_t port() const { return port_; }
    // The records of sessions whose client has gone, once `count` of them have; in the order
    // they ended. Fails the test if they do not end within a minute.
    std::vector<QrxUnitRecord> wait_for_sessions(size_t count);
    int connections() const { return connections_; }

private:
    void accept_loop();
    void serve(qrxv2::compat::TcpSocket socket);

    QrxPeerOptions options_;
    qrxv2::compat::TcpListener listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::vector<std::thread> sessions_;
    std::vector<QrxUnitRecord> records_;
};

}  // namespace test
