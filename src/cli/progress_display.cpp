#include "progress_display.h"

namespace cli {

namespace {

// A terminal is redrawn at most this often while bytes flow; state changes draw at once.
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);

QString mebibytes(qint64 bytes) {
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1);
}

}  // namespace

ProgressDisplay::ProgressDisplay(bool redraw, std::FILE* stream, int columns)
    : redraw_(redraw), stream_(stream), columns_(columns) {}

ProgressDisplay::~ProgressDisplay() {
    std::lock_guard lock(mutex_);
    redraw_locked(true);
}

QString ProgressDisplay::text_of(const Line& line) const {
    QString text = line.address + QLatin1Char(' ') + line.role.leftJustified(6);
    if (line.total > 0 || line.attempt > 0) {
        const auto until = line.running ? std::chrono::steady_clock::now() : line.ended;
        const double seconds = std::chrono::duration<double>(until - line.started).count();
        const double rate = seconds > 0 ? double(line.sent) / seconds : 0;
        text += QStringLiteral(" %1/%2 MiB %3 MiB/s")
                    .arg(mebibytes(line.sent).rightJustified(6), mebibytes(line.total))
                    .arg(mebibytes(qint64(rate)).rightJustified(6));
    }
    return text + QLatin1Char(' ') + line.state;
}

void ProgressDisplay::print_locked(const QString& text) {
    std::fprintf(stream_, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stream_);
}

void ProgressDisplay::redraw_locked(bool force) {
    if (!redraw_ || lines_.empty())
        return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_draw_ < REDRAW_INTERVAL)
        return;
    last_draw_ = now;
    QByteArray out;
    if (drawn_ > 0)
        out += "\x1b[" + QByteArray::number(drawn_) + "A";  // back to the block's first line
    for (const Line& line : lines_) {
        QString text = text_of(line);
        if (columns_ > 4 && text.size() >= columns_)
            text = text.left(columns_ - 4) + QStringLiteral("...");
        out += "\r\x1b[2K" + text.toLocal8Bit() + "\n";
    }
    drawn_ = int(lines_.size());
    std::fwrite(out.constData(), 1, size_t(out.size()), stream_);
    std::fflush(stream_);
}

void ProgressDisplay::message(const QString& text) {
    std::lock_guard lock(mutex_);
    if (redraw_ && drawn_ > 0) {
        // The message takes the block's place, and the block is drawn again below it.
        std::fprintf(stream_, "\x1b[%dA\r\x1b[J", drawn_);
        drawn_ = 0;
        print_locked(text);
        redraw_locked(true);
        return;
    }
    print_locked(text);
}

int ProgressDisplay::add_unit(const QString& address, const QString& role, const QString& state) {
    std::lock_guard lock(mutex_);
    Line line;
    line.address = address;
    line.role = role;
    line.state = state;
    lines_.push_back(line);
    if (redraw_) {
        redraw_locked(true);
    } else {
        print_locked(QStringLiteral("%1 %2: %3").arg(address, role, state));
    }
    return int(lines_.size()) - 1;
}

void ProgressDisplay::attempt_started(int unit, int attempt, qint64 total) {
    std::lock_guard lock(mutex_);
    Line& line = lines_.at(size_t(unit));
    line.attempt = attempt;
    line.sent = 0;
    line.total = total;
    line.quarter = 0;
    line.running = true;
    line.started = std::chrono::steady_clock::now();
    line.state = attempt > 1 ? QStringLiteral("uploading (attempt %1)").arg(attempt)
                             : QStringLiteral("uploading");
    if (redraw_) {
        redraw_locked(true);
    } else {
        print_locked(QStringLiteral("%1 %2: upload started, attempt %3, %4 bytes")
                         .arg(line.address, line.role)
                         .arg(attempt)
                         .arg(total));
    }
}

void ProgressDisplay::pushed(int unit, qint64 sent, qint64 total) {
    std::lock_guard lock(mutex_);
    Line& line = lines_.at(size_t(unit));
    line.sent = sent;
    line.total = total;
    if (redraw_) {
        redraw_locked(false);
        return;
    }
    // A plain log gets a line per quarter of the image, not one per chunk.
    const int quarter = total > 0 ? int(sent * 4 / total) : 4;
    if (quarter > line.quarter && quarter < 4) {
        line.quarter = quarter;
        print_locked(QStringLiteral("%1 %2: %3 of %4 bytes sent")
                         .arg(line.address, line.role)
                         .arg(sent)
                         .arg(total));
    }
}

void ProgressDisplay::attempt_failed(int unit, int attempt, const QString& error, bool will_retry) {
    std::lock_guard lock(mutex_);
    Line& line = lines_.at(size_t(unit));
    line.running = false;
    line.ended = std::chrono::steady_clock::now();
    line.state = will_retry
                     ? QStringLiteral("attempt %1 failed, trying again: %2").arg(attempt).arg(error)
                     : QStringLiteral("failed: %1").arg(error);
    if (redraw_) {
        redraw_locked(true);
    } else {
        print_locked(QStringLiteral("%1 %2: attempt %3 failed%4: %5")
                         .arg(line.address, line.role)
                         .arg(attempt)
                         .arg(will_retry ? QStringLiteral(", trying again") : QString())
                         .arg(error));
    }
}

void ProgressDisplay::state(int unit, const QString& state) {
    std::lock_guard lock(mutex_);
    Line& line = lines_.at(size_t(unit));
    if (line.running) {
        line.running = false;
        line.ended = std::chrono::steady_clock::now();
    }
    line.state = state;
    if (redraw_) {
        redraw_locked(true);
    } else {
        print_locked(QStringLiteral("%1 %2: %3").arg(line.address, line.role, state));
    }
}

}  // namespace cli
