#pragma once
// Streams a firmware image into the unit's state folder chunk by chunk, never holding it whole.
// The image replaces the stored one only when committed; until then it lives in a temporary
// file beside it, which is removed when the upload is abandoned.
#include <QSaveFile>
#include <QString>
#include <cstdint>

namespace unitsim {

class ImageReceiver {
public:
    explicit ImageReceiver(const QString& path);
    ImageReceiver(const ImageReceiver&) = delete;
    ImageReceiver& operator=(const ImageReceiver&) = delete;
    ~ImageReceiver() { discard(); }

    // Appends the bytes; after a write failure further bytes are only counted.
    void append(const char* data, qint64 count);

    qint64 size() const { return size_; }
    uint32_t crc32() const { return crc_; }
    bool failed() const { return !error_.isEmpty(); }
    const QString& error() const { return error_; }

    // Makes the image the stored one; false (with error()) when it could not.
    bool commit();
    // Drops the temporary file; safe twice and after commit.
    void discard();

private:
    QSaveFile file_;
    qint64 size_ = 0;
    uint32_t crc_ = 0;
    QString error_;
    bool open_ = false;
};

}  // namespace unitsim
