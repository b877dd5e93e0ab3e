#pragma once
// A file opened once for reading and shared by threads: its size as it was when opened, and
// reads at a position that move no shared file pointer (so that several uploads read it at
// once). On Windows the file is opened without write and delete sharing, so that nothing can
// change, replace or remove it while it is open; POSIX has no such lock, but the handle keeps
// reading the file it opened when another is renamed over its path or the path is removed.
#include <QString>

#include <cstdint>

namespace qrxv2::compat {

class ReadOnlyFile {
public:
    // Throws FileError naming the path when it cannot be opened or is not a regular file.
    explicit ReadOnlyFile(const QString& path);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    const QString& path() const { return path_; }
    // The size when the file was opened.
    qint64 size() const { return size_; }
    // Reads up to `count` bytes at `offset`; fewer only at the file's end (0 past it). Throws
    // FileError when the system fails the read.
    qint64 read_at(qint64 offset, char* into, qint64 count) const;

private:
    QString path_;
    qint64 size_ = 0;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace qrxv2::compat
