#pragma once
// A small SSH server for tests, on the loopback address: password login, and "direct-tcpip"
// channels to 127.0.0.1:20002 bridged to a TCP port of the test's choosing (a QrxTestPeer).
// Each connection runs on its own thread. The host key can be replaced between connections.
#include "qrx_tools/qrxv2/proto/compat/tcp_socket.h"

#include <libssh/libssh.h>

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace test {

enum class SshKeyType { Ed25519, Ecdsa };

struct SshServerOptions {
    QString user;
    QString password;
    uint16_t forward_port = 0;  // where a channel to 127.0.0.1:20002 is bridged to
    SshKeyType key_type = SshKeyType::Ed25519;
};

// What the server saw of one channel request.
struct SshChannelSeen {
    QString destination;
    int destination_port = 0;
    QString originator;
    int originator_port = 0;
};

// One bridged channel, shared with the SSH library's callbacks.
struct SshBridge {
    ssh_channel channel = nullptr;
    qrxv2::compat::TcpSocket peer;
    bool done = false;
};

class SshTestServer {
public:
    explicit SshTestServer(SshServerOptions options);
    ~SshTestServer();
    SshTestServer(const SshTestServer&) = delete;
    SshTestServer& operator=(const SshTestServer&) = delete;

    uint16_t port() const { return port_; }
    // A fresh host key for later connections.
    void replace_host_key(SshKeyType type);
    // The public host key as it stands in a known_hosts line ("ssh-ed25519 AAAA...").
    QByteArray public_key_line() const;
    int logins() const { return logins_; }
    int refused_logins() const { return refused_logins_; }
    std::vector<SshChannelSeen> channels() const;

private:
    struct Connection {
        SshTestServer* server = nullptr;
        SshBridge bridge;
    };
    void accept_loop();
    void serve(qrxv2::compat::NativeSocket fd);
    static int on_password(ssh_session, const char* user, const char* password, void* userdata);
    static int on_message(ssh_session, ssh_message msg, void* userdata);

    SshServerOptions options_;
    qrxv2::compat::TcpListener listener_;
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    QByteArray private_key_;  // base64, imported afresh for every connection
    QByteArray public_line_;
    std::vector<SshChannelSeen> channels_;
    std::atomic<bool> stop_{false};
    std::atomic<int> logins_{0};
    std::atomic<int> refused_logins_{0};
    std::thread acceptor_;
    std::vector<std::thread> sessions_;
};

}  // namespace test
