/*
 * Writes log lines as UTF-8, events to stdout and failures to stderr, under one mutex shared by
 * both streams.
 */
#include "event_log.h"

#include <cstdio>
#include <mutex>

namespace unitsim {

namespace {
std::mutex log_mutex;

void write_line(std::FILE* out, const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard lock(log_mutex);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), out);
    // Flushed per line, so a reader on a pipe sees it at once.
    std::fflush(out);
}
}  // namespace

void log_event(const QString& line) {
    write_line(stdout, line);
}

void log_failure(const QString& line) {
    write_line(stderr, line);
}

}  // namespace unitsim
