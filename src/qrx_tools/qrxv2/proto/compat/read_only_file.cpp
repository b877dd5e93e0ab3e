/*
 * Opens a regular file for reading and serves reads at caller-given offsets, with one
 * implementation for Windows and one for POSIX. The constructor stores the handle and the size
 * only after every check has passed, and the destructor releases the handle. Both read_at versions
 * loop over short reads until the count is met or the file ends. Failures become a FileError
 * naming the path, through fail and the platform's error text helper.
 */
#include "qrx_tools/qrxv2/proto/compat/read_only_file.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#endif

namespace qrxv2::compat {

namespace {

[[noreturn]] void fail(const char* what, const QString& path, const QString& why) {
    throw FileError(
        QStringLiteral("%1 %2: %3").arg(QString::fromLatin1(what), path, why).toStdString());
}

#ifdef _WIN32
// Call this before any other system call, since it reads the thread's last error code, which a
// later call may overwrite.
QString last_error_text() {
    const DWORD code = GetLastError();
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // System messages end in a line break, which trimmed() removes; with no message for the code,
    // the bare number is shown.
    QString out = n ? QString::fromWCharArray(text, int(n)).trimmed()
                    : QStringLiteral("system error %1").arg(code);
    if (text)
        LocalFree(text);
    return out;
}
#else
QString errno_text(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}
#endif

}  // namespace

#ifdef _WIN32

ReadOnlyFile::ReadOnlyFile(const QString& path) : path_(path) {
    const std::wstring name = path.toStdWString();
    // FILE_SHARE_READ alone: while the run holds the image, no one may write, rename over or
    // delete it.
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        fail("cannot open", path, last_error_text());
    // CreateFileW also opens pipes and devices, which have no fixed size to report.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        fail("cannot read", path, QStringLiteral("not a regular file"));
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) {
        // The text is taken before CloseHandle, which could replace the error code. The destructor
        // does not run when a constructor throws, so each failing path closes the handle itself.
        const QString why = last_error_text();
        CloseHandle(h);
        fail("cannot read the size of", path, why);
    }
    handle_ = h;
    size_ = qint64(size.QuadPart);
}

ReadOnlyFile::~ReadOnlyFile() {
    if (handle_)
        CloseHandle(static_cast<HANDLE>(handle_));
}

qint64 ReadOnlyFile::read_at(qint64 offset, char* into, qint64 count) const {
    qint64 got = 0;
    while (got < count) {
        OVERLAPPED at{};
        const quint64 position = quint64(offset + got);
        // The 64-bit position is split into two halves: 5 GiB is 0x140000000, giving Offset
        // 0x40000000 and OffsetHigh 1.
        at.Offset = DWORD(position & 0xFFFFFFFFu);
        at.OffsetHigh = DWORD(position >> 32);
        // ReadFile takes a 32-bit length, so larger requests go in pieces of at most 1 GiB.
        const DWORD want = DWORD(std::min<qint64>(count - got, 1 << 30));
        DWORD n = 0;
        if (!ReadFile(static_cast<HANDLE>(handle_), into + got, want, &n, &at)) {
            // With an explicit offset, reading at or past the end fails with this code; it ends
            // the loop like a zero-byte read.
            if (GetLastError() == ERROR_HANDLE_EOF)
                break;
            fail("cannot read", path_, last_error_text());
        }
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

#else

ReadOnlyFile::ReadOnlyFile(const QString& path) : path_(path) {
    const QByteArray name = path.toLocal8Bit();
    int fd = -1;
    do {
        fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        fail("cannot open", path, errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close() may change errno, so the code is saved first.
        const int code = errno;
        ::close(fd);
        fail("cannot read the size of", path, errno_text(code));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        fail("cannot read", path, QStringLiteral("not a regular file"));
    }
    fd_ = fd;
    size_ = qint64(st.st_size);
}

ReadOnlyFile::~ReadOnlyFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

qint64 ReadOnlyFile::read_at(qint64 offset, char* into, qint64 count) const {
    qint64 got = 0;
    while (got < count) {
        // pread takes its own offset and leaves the descriptor's position alone, so threads can
        // share fd_.
        const ssize_t n = ::pread(fd_, into + got, size_t(count - got), off_t(offset + got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("cannot read", path_, errno_text(errno));
        }
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

#endif

}  // namespace qrxv2::compat
