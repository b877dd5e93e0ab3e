#pragma once
// The library's SSH transport, watched: the time from each send to the first data that answers
// it. The upload waits for every chunk's acknowledgement, so these round trips are its pace.
#include "qrx_tools/qrxv2/proto/qrx/transport_ssh.h"

#include <QElapsedTimer>
#include <memory>
#include <vector>

namespace bench {

class RoundTripTransport final : public qrxv2::QRXTransport {
public:
    explicit RoundTripTransport(const qrxv2::QRXEndpoint& endpoint)
        : inner_(std::make_unique<qrxv2::QRXTransportSSH>(endpoint)) {
        clock_.start();
    }

    using QRXTransport::sendall;
    void sendall(const char* data, qint64 size) override {
        inner_->sendall(data, size);
        sent_at_ = clock_.nsecsElapsed();
    }
    qint64 recv_into(char* buf, qint64 size) override {
        const qint64 n = inner_->recv_into(buf, size);
        if (sent_at_ >= 0) {
            round_trips_.push_back(double(clock_.nsecsElapsed() - sent_at_) / 1e9);
            sent_at_ = -1;
        }
        return n;
    }
    void close() override { inner_->close(); }

    // Seconds of each round trip, in order.
    const std::vector<double>& round_trips() const { return round_trips_; }

private:
    std::unique_ptr<qrxv2::QRXTransportSSH> inner_;
    QElapsedTimer clock_;
    qint64 sent_at_ = -1;
    std::vector<double> round_trips_;
};

}  // namespace bench
