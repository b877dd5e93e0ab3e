/*
 * Gives bounds-checked access to a byte buffer owned elsewhere: a view keeps the buffer's base and
 * its own absolute range, and sub and write turn view-relative positions into absolute ones
 * through normalize_slice before any byte is touched.
 */
#include "qrx_tools/qrxv2/proto/common/byteview.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace qrxv2 {

ByteView::ByteView(uint8_t* obj, qint64 size, qint64 start, qint64 end)
    : obj_(obj), obj_size_(size), start_(start), end_(end < 0 ? size : end) {
    if (start_ < 0 || start_ > end_ || end_ > obj_size_) {
        throw std::runtime_error("illegal slice " + std::to_string(start) + ":" +
                                 std::to_string(end_));
    }
}

QByteArray ByteView::tobytes() const {
    return QByteArray(reinterpret_cast<const char*>(obj_ + start_), int(length()));
}

std::pair<qint64, qint64> ByteView::normalize_slice(qint64 s, std::optional<qint64> stop) const {
    const qint64 e = stop.value_or(length());
    // Checked against this view's length, not the buffer's, so a sub-view cannot reach past its
    // parent. In a view over [10, 20), slice 2:5 becomes 12:15 and 2:11 throws.
    if (s < 0 || s > e || e > length()) {
        throw std::runtime_error("illegal slice " + std::to_string(s) + ":" + std::to_string(e));
    }
    return {start_ + s, start_ + e};
}

ByteView ByteView::sub(qint64 start, std::optional<qint64> stop) const {
    auto [s, e] = normalize_slice(start, stop);
    return ByteView(obj_, obj_size_, s, e);
}

void ByteView::write(qint64 start, std::optional<qint64> stop, const char* bytes,
                     qint64 count) const {
    auto [s, e] = normalize_slice(start, stop);
    if (e - s != count)
        throw std::runtime_error("size mismatched");
    if (count > 0)
        std::memcpy(obj_ + s, bytes, size_t(count));
}

}  // namespace qrxv2
