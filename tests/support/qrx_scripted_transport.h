#pragma once
// A transport whose incoming bytes the test scripts, delivered in pieces of the test's choosing
// (one byte per receive, uneven pieces, or the stream closing mid-packet). Answers are queued up
// front, or produced from each request by a unit model.
#include "qrx_tools/qrxv2/proto/qrx/transport.h"
#include "support/qrx_unit_model.h"

#include <QByteArray>
#include <memory>
#include <vector>

namespace test {

class ScriptedTransport : public qrxv2::QRXTransport {
public:
    // `pieces`: the largest size of successive deliveries, used in turn; empty gives each
    // receive all it asks for.
    explicit ScriptedTransport(QByteArray incoming = {}, std::vector<qint64> pieces = {})
        : incoming_(std::move(incoming)), pieces_(std::move(pieces)) {}

    // Answers each request as the unit would.
    void answer_with(QrxUnitBehaviour behaviour) {
        model_ = std::make_unique<QrxUnitModel>(std::move(behaviour));
    }
    void feed(const QByteArray& bytes) { incoming_ += bytes; }

    using QRXTransport::sendall;
    void sendall(const char* data, qint64 size) override;
    // Past the scripted bytes the peer has closed the stream: 0.
    qint64 recv_into(char* buf, qint64 size) override;
    void close() override { ++closes_; }

    const QByteArray& sent() const { return sent_; }
    qint64 unread() const { return incoming_.size() - read_; }
    int receives() const { return receives_; }
    int closes() const { return closes_; }
    const QrxUnitModel* model() const { return model_.get(); }

private:
    QByteArray incoming_;
    qint64 read_ = 0;
    std::vector<qint64> pieces_;
    size_t next_piece_ = 0;
    QByteArray sent_;
    std::unique_ptr<QrxUnitModel> model_;
    int receives_ = 0;
    int closes_ = 0;
};

}  // namespace test
