#pragma once
// What a run shows while it works, on standard error, in one of five styles:
// - redraw: on a terminal every unit has one line, redrawn in place at least once a second
//   (address, role, share, bytes sent of total, rate over the last seconds, time left, state),
//   and below them one line for the whole run;
// - lines: every event is one plain line, so a log file reads in order (no escape sequences); an
//   upload tells its progress every 10 s or 10 %, whichever comes first;
// - verbose: the plain lines with a UTC time stamp, plus every step, and errors in full;
// - json: one JSON object per line and event ("started", "bytes" at most 4 times a second per
//   unit, "attempt_failed", "finished", and "message"), each with the unit's address and a time.
// - quiet: nothing (the report alone follows).
// Upload threads report at once; calls are serialised. Text from the units is made safe for the
// terminal in the styles for people and kept exact in the JSON.
#include "report.h"
#include "transfer_meter.h"

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace cli {

enum class ProgressStyle { redraw, lines, verbose, json, quiet };

// "bytes" events of one unit come at most this often (4 times a second); the last one always
// comes.
inline constexpr std::chrono::milliseconds BYTES_EVENT_INTERVAL{250};

class ProgressDisplay {
public:
    // `columns`: the redraw style cuts its lines to it (0: not cut) so that none wraps.
    ProgressDisplay(ProgressStyle style, std::FILE* stream, int columns = 0);
    ~ProgressDisplay();
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    // A line of its own (never inside the units' block).
    void message(const QString& text);
    // A step worth telling only with --verbose.
    void step(const QString& text);
    // The run was interrupted: the terminal's "^C" gets a line of its own (or the block's place)
    // and a line says what happens now.
    void interrupted();

    // The bytes the whole run sends when every upload goes through once (for the run's line).
    void plan_bytes(qint64 total);

    // Adds a unit's line; the number it returns names the unit in the calls below.
    int add_unit(const qrxv2::UnitInfo& unit, const QString& role, const QString& state);
    void attempt_started(int unit, int attempt, qint64 total);
    void step(int unit, const QString& text);
    void pushed(int unit, qint64 sent, qint64 total);
    void attempt_failed(int unit, int attempt, const QString& error, bool will_retry);
    void state(int unit, const QString& state);
    // The unit's last word in this run: its outcome, and the state shown for people.
    void finished(int unit, Outcome outcome, const QString& state);

    // Draws the block a last time and ends the display: from then on it shows nothing, so the
    // report that follows stays whole on the screen. Safe to call more than once.
    void finish();

private:
    struct Line {
        qrxv2::UnitInfo unit;
        QString address;  // safe to show
        QString role;     // in words
        QString state;
        qint64 sent = 0;
        qint64 total = 0;
        int attempt = 0;
        int tenth = 0;  // the last tenth of the upload reported as a plain line
        std::chrono::steady_clock::time_point last_line{};
        TransferMeter meter;
        std::chrono::steady_clock::time_point started{};
        std::chrono::steady_clock::time_point ended{};
        std::chrono::steady_clock::time_point last_bytes_event{};
        bool bytes_event_sent = false;
        bool running = false;
        bool done = false;  // its outcome is known: the line tells it, not the bytes
    };

    QString text_of(const Line& line, std::chrono::steady_clock::time_point now) const;
    QString run_text(std::chrono::steady_clock::time_point now) const;
    QString progress_of(const Line& line, std::chrono::steady_clock::time_point now) const;
    void tick();
    void redraw_locked(bool force);
    void print_locked(const QString& text);
    void event_locked(const char* event, const Line& line, QJsonObject fields);
    QString prefix(const Line& line) const;

    const ProgressStyle style_;
    std::FILE* stream_;
    const int columns_;
    std::mutex mutex_;
    std::vector<Line> lines_;
    int drawn_ = 0;  // lines of the block on screen
    bool finished_ = false;
    std::chrono::steady_clock::time_point last_draw_{};
    // The whole run's bytes: planned, and as they move.
    qint64 run_total_ = 0;
    TransferMeter run_meter_;
    bool run_started_ = false;
    std::chrono::steady_clock::time_point last_run_line_{};
    // Redraws once a second (and tells the time in plain lines) while nothing else happens.
    std::condition_variable tick_;
    bool stop_ticking_ = false;
    std::thread ticker_;
};

}  // namespace cli
