/*
 * Runs a unit model behind a loopback TCP listener. One acceptor thread starts a thread per
 * connection, and each session passes what it receives to its own model and sends the answers
 * back, so sessions share no protocol state. When a session ends, its record is stored under the
 * mutex and the condition variable wakes whoever waits in wait_for_sessions.
 */
#include "support/qrx_test_peer.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

#include <gtest/gtest.h>

namespace test {

using qrxv2::compat::TcpListener;
using qrxv2::compat::TcpSocket;

namespace {
constexpr double POLL_SECONDS = 0.05;  // how soon a stop is noticed
}

QrxTestPeer::QrxTestPeer(QrxPeerOptions options)
    : options_(std::move(options)), listener_(TcpListener::listen(QStringLiteral("127.0.0.1"), 0)) {
    port_ = listener_.port();
    acceptor_ = std::thread([this] { accept_loop(); });
}

QrxTestPeer::~QrxTestPeer() {
    // The acceptor is joined first, because after that no thread adds to sessions_ and the loop
    // below can walk it without the lock.
    stop_ = true;
    acceptor_.join();
    for (auto& t : sessions_) t.join();
}

void QrxTestPeer::accept_loop() {
    while (!stop_) {
        std::optional<TcpSocket> s = listener_.accept(POLL_SECONDS);
        if (!s)
            continue;
        ++connections_;
        std::lock_guard lock(mutex_);
        sessions_.emplace_back(
            [this, socket = std::move(*s)]() mutable { serve(std::move(socket)); });
    }
    listener_.close();
}

void QrxTestPeer::serve(TcpSocket socket) {
    QrxUnitModel model(options_.behaviour, options_.keep_wire);
    // Without a receive timeout an idle client would keep this thread from seeing stop_, and the
    // destructor would hang in join.
    socket.set_timeout(POLL_SECONDS);
    char buf[65536];
    try {
        while (!stop_) {
            qint64 n;
            try {
                n = socket.recv_into(buf, sizeof buf);
            } catch (const qrxv2::compat::TimeoutError&) {
                continue;
            }
            if (n == 0)
                break;
            const QByteArray answers = model.on_bytes(QByteArray(buf, int(n)));
            if (options_.drip.count() == 0) {
                socket.sendall(answers.constData(), answers.size());
                continue;
            }
            for (char c : answers) {
                if (stop_)
                    break;
                std::this_thread::sleep_for(options_.drip);
                socket.sendall(&c, 1);
            }
        }
    } catch (const std::exception&) {
        // The client went away mid-answer; the record still counts.
    }
    socket.close();
    std::lock_guard lock(mutex_);
    records_.push_back(model.record());
    ended_.notify_all();
}

// The result holds all records so far, which may be more than count. On timeout the test is marked
// failed but goes on with the shorter list.
std::vector<QrxUnitRecord> QrxTestPeer::wait_for_sessions(size_t count) {
    std::unique_lock lock(mutex_);
    const bool ok =
        ended_.wait_for(lock, std::chrono::minutes(1), [&] { return records_.size() >= count; });
    EXPECT_TRUE(ok) << "only " << records_.size() << " of " << count << " sessions ended";
    return records_;
}

}  // namespace test
