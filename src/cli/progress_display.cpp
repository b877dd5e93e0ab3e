#include "progress_display.h"

#include "terminal.h"

#include "wizard/firmware_upload.h"
#include "wizard/terminal_text.h"
#include "wizard/update_plan.h"

#include <QDateTime>
#include <QJsonDocument>

#include <algorithm>

namespace cli {

namespace {

// A terminal is redrawn at most this often while bytes flow; state changes draw at once.
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
// Without redrawing, an upload tells its progress at least this often, and at every tenth.
constexpr auto PLAIN_LINE_INTERVAL = std::chrono::seconds(10);
// The clock of the display: a redraw, or a look whether a plain line is due.
constexpr auto TICK = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

QString now_text() {
    return utc_text(QDateTime::currentDateTimeUtc());
}

}  // namespace

ProgressDisplay::ProgressDisplay(ProgressStyle style, std::FILE* stream, int columns)
    : style_(style), stream_(stream), columns_(columns) {
    if (style_ == ProgressStyle::redraw || style_ == ProgressStyle::lines ||
        style_ == ProgressStyle::verbose)
        ticker_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (!stop_ticking_) {
                tick_.wait_for(lock, TICK);
                if (!stop_ticking_ && !finished_)
                    tick();
            }
        });
}

ProgressDisplay::~ProgressDisplay() {
    finish();
}

void ProgressDisplay::finish() {
    {
        std::lock_guard lock(mutex_);
        stop_ticking_ = true;
        tick_.notify_all();
    }
    if (ticker_.joinable() && ticker_.get_id() != std::this_thread::get_id())
        ticker_.join();
    std::lock_guard lock(mutex_);
    if (finished_)
        return;
    redraw_locked(true);
    finished_ = true;
}

void ProgressDisplay::plan_bytes(qint64 total) {
    std::lock_guard lock(mutex_);
    run_total_ = total;
}

// Called with the lock held, once a second: time moves on screen even while no chunk arrives.
void ProgressDisplay::tick() {
    if (style_ == ProgressStyle::redraw) {
        redraw_locked(true);
        return;
    }
    const auto now = Clock::now();
    bool any_running = false;
    for (Line& line : lines_) {
        if (!line.running || line.sent == 0 || now - line.last_line < PLAIN_LINE_INTERVAL)
            continue;
        any_running = true;
        line.last_line = now;
        print_locked(prefix(line) + QStringLiteral(": ") + progress_of(line, now));
    }
    if (any_running && run_started_ && lines_.size() > 1 &&
        now - last_run_line_ >= PLAIN_LINE_INTERVAL) {
        last_run_line_ = now;
        print_locked(run_text(now));
    }
}

QString ProgressDisplay::prefix(const Line& line) const {
    return line.address + QLatin1Char(' ') + line.role;
}

// "45% 7.20 KiB/16.0 KiB 3.1 KiB/s 0:03 left": share, bytes, the rate of the last seconds, and
// the time left at that rate ("stalled" while nothing moved of late).
QString ProgressDisplay::progress_of(const Line& line, Clock::time_point now) const {
    QString text = QStringLiteral("%1 %2/%3")
                       .arg(percent_text(line.sent, line.total), bytes_text(line.sent),
                            bytes_text(line.total));
    const std::optional<double> rate = line.meter.rate(now);
    if (!rate)
        return text + (line.sent > 0 ? QStringLiteral(" stalled") : QString());
    text += QLatin1Char(' ') + rate_text(*rate);
    if (const auto left = line.meter.seconds_left(now, line.total))
        text += QLatin1Char(' ') + duration_text(*left) + QStringLiteral(" left");
    return text;
}

// The whole run: "all: 35% 22.1 KiB/64.0 KiB 9.5 KiB/s 0:05 left".
QString ProgressDisplay::run_text(Clock::time_point now) const {
    qint64 done = 0;
    for (const Line& line : lines_) done += line.sent;
    QString text =
        QStringLiteral("all: %1 %2/%3")
            .arg(percent_text(done, run_total_), bytes_text(done), bytes_text(run_total_));
    if (const auto rate = run_meter_.rate(now)) {
        text += QLatin1Char(' ') + rate_text(*rate);
        if (const auto left = run_meter_.seconds_left(now, run_total_))
            text += QLatin1Char(' ') + duration_text(*left) + QStringLiteral(" left");
    }
    return text;
}

QString ProgressDisplay::text_of(const Line& line, Clock::time_point now) const {
    QString text = line.address + QLatin1Char(' ') + line.role.leftJustified(9);
    // While bytes move, the numbers come first; a unit that has ended tells its outcome alone.
    if (line.running && line.sent > 0) {
        text += QLatin1Char(' ') + progress_of(line, now);
        if (line.attempt > 1)
            text += QStringLiteral(" (attempt %1)").arg(line.attempt);
        return text;
    }
    return text + QLatin1Char(' ') + line.state;
}

void ProgressDisplay::print_locked(const QString& text) {
    if (finished_ || style_ == ProgressStyle::quiet)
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
    QStringList texts;
    for (const Line& line : lines_) texts << text_of(line, now);
    // The run's line while its uploads go on.
    const bool any_running =
        std::any_of(lines_.begin(), lines_.end(), [](const Line& l) { return l.running; });
    if (run_started_ && run_total_ > 0 && lines_.size() > 1 && any_running)
        texts << run_text(now);
    for (QString text : texts) {
        // The last column stays free: a line that fills it wraps on some terminals.
        if (columns_ > 4)
            text = wizard::cut_to_columns(text, columns_ - 1);
        out += "\r\x1b[2K" + text.toLocal8Bit() + "\n";
    }
    // A line fewer than before (the run's line gone) is wiped, not left behind.
    if (texts.size() < drawn_)
        out += "\x1b[J";
    drawn_ = int(texts.size());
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

void ProgressDisplay::interrupted() {
    // Short enough for 80 columns.
    const QString text = QStringLiteral(
        "Interrupted: the uploads are cut, the report follows; Ctrl-C again quits now.");
    {
        std::lock_guard lock(mutex_);
        if (finished_ || style_ == ProgressStyle::json || style_ == ProgressStyle::quiet)
            return;
        // The terminal echoed "^C" where the cursor was: at the start of the line below the
        // block, or of a line of its own. The block's redraw wipes it; otherwise its line ends.
        if ((style_ != ProgressStyle::redraw || drawn_ == 0) && is_terminal(stream_)) {
            std::fputc('\n', stream_);
            std::fflush(stream_);
        }
    }
    message(text);
}

void ProgressDisplay::step(const QString& text) {
    // style_ is const, so it can be read before the lock is taken.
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
    // Lines are never removed or reordered, so this index stays valid for the life of the display.
    return int(lines_.size()) - 1;
}

void ProgressDisplay::attempt_started(int unit, int attempt, qint64 total) {
    std::lock_guard lock(mutex_);
    Line& line = lines_.at(size_t(unit));
    line.attempt = attempt;
    line.sent = 0;
    line.total = total;
    line.tenth = 0;
    line.running = true;
    line.bytes_event_sent = false;
    line.started = Clock::now();
    line.last_line = line.started;
    line.meter.restart(line.started);
    if (!run_started_) {
        run_started_ = true;
        run_meter_.restart(line.started);
        last_run_line_ = line.started;
    }
    // Until the first chunk is taken, what it waits for, and how long it may.
    line.state = QStringLiteral("opening a session (up to %1 s)%2")
                     .arg(wizard::UPLOAD_TIMEOUT_SECONDS)
                     .arg(attempt > 1 ? QStringLiteral(", attempt %1").arg(attempt) : QString());
    switch (style_) {
        case ProgressStyle::redraw:
            redraw_locked(true);
            break;
        case ProgressStyle::json:
            event_locked("started", line, {{"attempt", attempt}, {"total", double(total)}});
            break;
        default:
            print_locked(QStringLiteral("%1: upload started, attempt %2, %3 bytes; %4")
                             .arg(prefix(line))
                             .arg(attempt)
                             .arg(total)
                             .arg(line.state));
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
    const auto now = Clock::now();
    line.sent = sent;
    line.total = total;
    line.meter.note(now, sent);
    qint64 run_done = 0;
    for (const Line& l : lines_) run_done += l.sent;
    run_meter_.note(now, run_done);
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
    if (style_ == ProgressStyle::quiet)
        return;
    // A plain log gets a line per tenth of the image (or every 10 s, by the clock), not one per
    // chunk.
    const int tenth = total > 0 ? int(sent * 10 / total) : 10;
    if ((tenth > line.tenth && tenth < 10) || now - line.last_line >= PLAIN_LINE_INTERVAL) {
        line.tenth = std::max(line.tenth, std::min(tenth, 9));
        line.last_line = now;
        print_locked(QStringLiteral("%1: %2 (%3 of %4 bytes)")
                         .arg(prefix(line), progress_of(line, now))
                         .arg(sent)
                         .arg(total));
    }
}

void ProgressDisplay::attempt_failed(int unit, int attempt, const QString& error, bool will_retry) {
    std::lock_guard lock(mutex_);
    Line& line = lines_.at(size_t(unit));
    line.running = false;
    line.ended = std::chrono::steady_clock::now();
    // The shortened text is for the line styles; the JSON event below takes `error` itself.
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
    // After attempt_failed() the clock has already stopped, and `ended` must keep that time:
    // setting it again would stretch the attempt and lower its rate.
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
