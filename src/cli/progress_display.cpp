#include "progress_display.h"

#include "wizard/terminal_text.h"
#include "wizard/update_plan.h"

#include <QDateTime>
#include <QJsonDocument>

namespace cli {

namespace {

// A terminal is redrawn at most this often while bytes flow; state changes draw at once.
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
// "bytes" events of one unit come at most 4 times a second; the last one always comes.
constexpr auto BYTES_EVENT_INTERVAL = std::chrono::milliseconds(250);

QString mebibytes(qint64 bytes) {
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1);
}

QString now_text() {
    return utc_text(QDateTime::currentDateTimeUtc());
}

}  // namespace

ProgressDisplay::ProgressDisplay(ProgressStyle style, std::FILE* stream, int columns)
    : style_(style), stream_(stream), columns_(columns) {}

ProgressDisplay::~ProgressDisplay() {
    finish();
}

void ProgressDisplay::finish() {
    std::lock_guard lock(mutex_);
    if (finished_)
        return;
    redraw_locked(true);
    finished_ = true;
}

QString ProgressDisplay::prefix(const Line& line) const {
    return line.address + QLatin1Char(' ') + line.role;
}

QString ProgressDisplay::text_of(const Line& line) const {
    QString text = line.address + QLatin1Char(' ') + line.role.leftJustified(9);
    if (!line.done && (line.total > 0 || line.attempt > 0)) {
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
    if (finished_)
        return;
    const QString stamped =
        style_ == ProgressStyle::verbose ? now_text() + QLatin1Char(' ') + text : text;
    std::fprintf(stream_, "%s\n", stamped.toLocal8Bit().constData());
    std::fflush(stream_);
}

void ProgressDisplay::event_locked(const char* event, const Line& line, QJsonObject fields) {
    if (finished_)
        return;
    fields.insert(QStringLiteral("event"), QString::fromLatin1(event));
    fields.insert(QStringLiteral("time"), now_text());
    fields.insert(QStringLiteral("address"),
                  line.unit.ip ? QJsonValue(*line.unit.ip) : QJsonValue(QJsonValue::Null));
    fields.insert(QStringLiteral("port"), line.unit.qrx_port);
    const QByteArray text =
        terminal_safe_json(QJsonDocument(fields).toJson(QJsonDocument::Compact));
    std::fprintf(stream_, "%s\n", text.constData());
    std::fflush(stream_);
}

void ProgressDisplay::redraw_locked(bool force) {
    if (style_ != ProgressStyle::redraw || lines_.empty() || finished_)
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
        if (columns_ > 4 && wizard::display_columns(text) >= columns_) {
            // Cut by whole characters (never half a surrogate pair) until "..." fits.
            while (!text.isEmpty() && wizard::display_columns(text) > columns_ - 4)
                text.chop(text.size() > 1 && QChar(text.back()).isLowSurrogate() ? 2 : 1);
            text += QStringLiteral("...");
        }
        out += "\r\x1b[2K" + text.toLocal8Bit() + "\n";
    }
    drawn_ = int(lines_.size());
    std::fwrite(out.constData(), 1, size_t(out.size()), stream_);
    std::fflush(stream_);
}

void ProgressDisplay::message(const QString& text) {
    std::lock_guard lock(mutex_);
    if (finished_)
        return;
    if (style_ == ProgressStyle::json) {
        const QJsonObject event{{"event", "message"}, {"time", now_text()}, {"text", text}};
        std::fprintf(
            stream_, "%s\n",
            terminal_safe_json(QJsonDocument(event).toJson(QJsonDocument::Compact)).constData());
        std::fflush(stream_);
        return;
    }
    const QString safe = wizard::terminal_safe(text, 2000);
    if (style_ == ProgressStyle::redraw && drawn_ > 0) {
        // The message takes the block's place, and the block is drawn again below it.
        std::fprintf(stream_, "\x1b[%dA\r\x1b[J", drawn_);
        drawn_ = 0;
        print_locked(safe);
        redraw_locked(true);
        return;
    }
    print_locked(safe);
}

void ProgressDisplay::step(const QString& text) {
    if (style_ != ProgressStyle::verbose)
        return;
    std::lock_guard lock(mutex_);
    print_locked(wizard::terminal_safe(text, 4000));
}

int ProgressDisplay::add_unit(const qrxv2::UnitInfo& unit, const QString& role,
                              const QString& state) {
    std::lock_guard lock(mutex_);
    Line line;
    line.unit = unit;
    line.address = QStringLiteral("%1:%2")
                       .arg(wizard::terminal_safe(wizard::address_of(unit), 64))
                       .arg(unit.qrx_port);
    line.role = role_words(role);
    line.state = state;
    lines_.push_back(line);
    if (style_ == ProgressStyle::redraw) {
        redraw_locked(true);
    } else if (style_ != ProgressStyle::json) {
        print_locked(QStringLiteral("%1: %2").arg(prefix(line), state));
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
    line.bytes_event_sent = false;
    line.started = std::chrono::steady_clock::now();
    line.state = attempt > 1 ? QStringLiteral("uploading (attempt %1)").arg(attempt)
                             : QStringLiteral("uploading");
    switch (style_) {
        case ProgressStyle::redraw:
            redraw_locked(true);
            break;
        case ProgressStyle::json:
            event_locked("started", line, {{"attempt", attempt}, {"total", double(total)}});
            break;
        default:
            print_locked(QStringLiteral("%1: upload started, attempt %2, %3 bytes")
                             .arg(prefix(line))
                             .arg(attempt)
                             .arg(total));
    }
}

void ProgressDisplay::step(int unit, const QString& text) {
    if (style_ != ProgressStyle::verbose)
        return;
    std::lock_guard lock(mutex_);
    print_locked(QStringLiteral("%1: %2").arg(prefix(lines_.at(size_t(unit))),
                                              wizard::terminal_safe(text, 4000)));
}

void ProgressDisplay::pushed(int unit, qint64 sent, qint64 total) {
    std::lock_guard lock(mutex_);
    Line& line = lines_.at(size_t(unit));
    line.sent = sent;
    line.total = total;
    if (style_ == ProgressStyle::redraw) {
        redraw_locked(false);
        return;
    }
    if (style_ == ProgressStyle::json) {
        const auto now = std::chrono::steady_clock::now();
        if (sent == total || !line.bytes_event_sent ||
            now - line.last_bytes_event >= BYTES_EVENT_INTERVAL) {
            line.bytes_event_sent = true;
            line.last_bytes_event = now;
            event_locked("bytes", line, {{"sent", double(sent)}, {"total", double(total)}});
        }
        return;
    }
    // A plain log gets a line per quarter of the image, not one per chunk.
    const int quarter = total > 0 ? int(sent * 4 / total) : 4;
    if (quarter > line.quarter && quarter < 4) {
        line.quarter = quarter;
        print_locked(
            QStringLiteral("%1: %2 of %3 bytes sent").arg(prefix(line)).arg(sent).arg(total));
    }
}

void ProgressDisplay::attempt_failed(int unit, int attempt, const QString& error, bool will_retry) {
    std::lock_guard lock(mutex_);
    Line& line = lines_.at(size_t(unit));
    line.running = false;
    line.ended = std::chrono::steady_clock::now();
    const QString shown =
        wizard::terminal_safe(error, style_ == ProgressStyle::verbose ? 4000 : 200);
    line.state = will_retry
                     ? QStringLiteral("attempt %1 failed, trying again: %2").arg(attempt).arg(shown)
                     : QStringLiteral("failed: %1").arg(shown);
    switch (style_) {
        case ProgressStyle::redraw:
            redraw_locked(true);
            break;
        case ProgressStyle::json:
            event_locked("attempt_failed", line,
                         {{"attempt", attempt}, {"error", error}, {"will_retry", will_retry}});
            break;
        default:
            print_locked(QStringLiteral("%1: attempt %2 failed%3: %4")
                             .arg(prefix(line))
                             .arg(attempt)
                             .arg(will_retry ? QStringLiteral(", trying again") : QString())
                             .arg(shown));
    }
}

void ProgressDisplay::state(int unit, const QString& state) {
    std::lock_guard lock(mutex_);
    Line& line = lines_.at(size_t(unit));
    if (line.running) {
        line.running = false;
        line.ended = std::chrono::steady_clock::now();
    }
    line.state = wizard::terminal_safe(state);
    if (style_ == ProgressStyle::redraw) {
        redraw_locked(true);
    } else if (style_ != ProgressStyle::json) {
        print_locked(QStringLiteral("%1: %2").arg(prefix(line), line.state));
    }
}

void ProgressDisplay::finished(int unit, Outcome outcome, const QString& state) {
    if (style_ != ProgressStyle::json) {
        {
            std::lock_guard lock(mutex_);
            lines_.at(size_t(unit)).done = true;
        }
        this->state(unit, state);
        return;
    }
    std::lock_guard lock(mutex_);
    Line& line = lines_.at(size_t(unit));
    line.running = false;
    event_locked("finished", line, {{"outcome", outcome_name(outcome)}});
}

}  // namespace cli
