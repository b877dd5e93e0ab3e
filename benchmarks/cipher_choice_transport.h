#pragma once
// The management stream through SSH, as the library's transport opens it, but with the cipher,
// the TCP_NODELAY option and the prompt acknowledgements chosen by the benchmark: to measure what
// another choice than the library's would give the upload. Benchmark code only.
#include "qrx_tools/qrxv2/proto/qrx/transport.h"

#include <libssh/libssh.h>
#include <QString>

namespace bench {

struct SshChoice {
    QString cipher;                       // empty: libssh's default preference
    bool nodelay = true;                  // as the library's transport does
    bool prompt_acknowledgements = true;  // likewise
};

class CipherChoiceTransport final : public qrxv2::QRXTransport {
public:
    CipherChoiceTransport(const qrxv2::QRXEndpoint& endpoint, const SshChoice& choice);
    ~CipherChoiceTransport() override { close(); }

    using QRXTransport::sendall;
    void sendall(const char* data, qint64 size) override;
    qint64 recv_into(char* buf, qint64 size) override;
    void close() override;

    // What the connection negotiated, client to server.
    QString cipher() const;

private:
    [[noreturn]] void fail(const char* what) const;

    ssh_session session_ = nullptr;
    ssh_channel channel_ = nullptr;
    bool prompt_acknowledgements_ = true;
};

// The cipher that the library's own transport negotiates with the server at host:port: the
// same client options, connected but not logged in.
QString default_negotiated_cipher(const QString& host, quint16 port);

}  // namespace bench
