#pragma once
// A non-owning, writable window onto a packet's byte buffer.
#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace qrxv2 {

class ByteView {
public:
    ByteView() = default;
    // A view over [start, end) of a buffer of `size` bytes; end < 0 means the end of the buffer.
    ByteView(uint8_t* obj, qint64 size, qint64 start = 0, qint64 end = -1);

    qint64 start() const { return start_; }
    qint64 end() const { return end_; }
    qint64 length() const { return end_ - start_; }
    uint8_t* data() const { return obj_ + start_; }

    QByteArray tobytes() const;
    // Positions are relative to the view; stop defaults to the view's length.
    ByteView sub(qint64 start = 0, std::optional<qint64> stop = std::nullopt) const;
    void write(qint64 start, std::optional<qint64> stop, const char* bytes, qint64 count) const;
    void write(qint64 start, std::optional<qint64> stop, const QByteArray& bytes) const {
        write(start, stop, bytes.constData(), bytes.size());
    }
    // The bounds rule: 0 <= s <= e <= length, else "illegal slice s:e". Returns absolute positions.
    std::pair<qint64, qint64> normalize_slice(qint64 start, std::optional<qint64> stop) const;

private:
    uint8_t* obj_ = nullptr;
    qint64 obj_size_ = 0;
    qint64 start_ = 0;
    qint64 end_ = 0;
};

}  // namespace qrxv2
