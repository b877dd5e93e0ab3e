/*
 * Writes an image to a QSaveFile while keeping its running size and CRC, and `open_` makes sure
 * that the file is committed or cancelled just once.
 */
#include "image_receiver.h"

#include "qrx_tools/qrxv2/proto/common/crc32.h"

namespace unitsim {

ImageReceiver::ImageReceiver(const QString& path) : file_(path) {
    open_ = file_.open(QIODevice::WriteOnly);
    if (!open_)
        error_ = file_.errorString();
}

void ImageReceiver::append(const char* data, qint64 count) {
    size_ += count;
    // Seeding with the previous value makes the CRC independent of how the image was cut into
    // chunks.
    crc_ = qrxv2::crc32(reinterpret_cast<const uint8_t*>(data), count, crc_);
    if (open_ && !failed() && file_.write(data, count) != count)
        error_ = file_.errorString();
}

bool ImageReceiver::commit() {
    if (!open_ || failed())
        return false;
    // Cleared first, so the destructor's discard() does nothing after a commit.
    open_ = false;
    if (!file_.commit()) {
        error_ = file_.errorString();
        return false;
    }
    return true;
}

void ImageReceiver::discard() {
    if (!open_)
        return;
    open_ = false;
    file_.cancelWriting();
    file_.commit();  // with writing cancelled this only removes the temporary file
}

}  // namespace unitsim
