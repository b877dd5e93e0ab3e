/*
 * Encodes a line as UTF-8 and writes it with its newline in one call, under a lock that both
 * streams share.
 */
#include "console.h"

#include <QByteArray>
#include <cstdio>
#include <mutex>

namespace assistant {

namespace {

std::mutex& console_mutex() {
    // Built on first use, so even a line written during static initialisation finds a ready mutex.
    static std::mutex mutex;
    return mutex;
}

void write_line(std::FILE* stream, const QString& line) {
    QByteArray bytes = line.toUtf8();
    bytes.append('\n');
    std::lock_guard lock(console_mutex());
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

}  // namespace

void console_line(const QString& line) {
    write_line(stdout, line);
}

void error_line(const QString& line) {
    write_line(stderr, line);
}

}  // namespace assistant
