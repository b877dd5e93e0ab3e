/*
 * Plays the far end of a connection in memory: sent bytes are recorded and may feed the model,
 * whose answers queue up for later receives.
 */
#include "support/qrx_scripted_transport.h"

#include <algorithm>
#include <cstring>

namespace test {

void ScriptedTransport::sendall(const char* data, qint64 size) {
    const QByteArray bytes(data, int(size));
    sent_ += bytes;
    if (model_)
        incoming_ += model_->on_bytes(bytes);
}

qint64 ScriptedTransport::recv_into(char* buf, qint64 size) {
    ++receives_;
    qint64 n = std::min(size, unread());
    if (!pieces_.empty()) {
        // With pieces {1, 3} and 5 bytes unread, large receives give 1, 3, 1, then 0.
        n = std::min(n, pieces_[next_piece_]);
        next_piece_ = (next_piece_ + 1) % pieces_.size();
    }
    if (n > 0)
        std::memcpy(buf, incoming_.constData() + read_, size_t(n));
    read_ += n;
    return n;
}

}  // namespace test
