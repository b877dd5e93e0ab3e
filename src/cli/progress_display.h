#pragma once
// What a run shows while it works, on standard error. On a terminal every unit has one line,
// redrawn in place (address, role, bytes sent of total, rate, state); otherwise every event is one
// plain line, so a log file reads in order. Upload threads report at once; calls are serialised.
#include <QString>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace cli {

class ProgressDisplay {
public:
    // `redraw`: the terminal variant, whose lines are cut to `columns` (0: not cut) so that none
    // wraps and breaks the redrawing; `stream`: where it writes (standard error).
    ProgressDisplay(bool redraw, std::FILE* stream, int columns = 0);
    ~ProgressDisplay();
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    // A line of its own (never inside the units' block).
    void message(const QString& text);

    // Adds a unit's line; the number it returns names the unit in the calls below.
    int add_unit(const QString& address, const QString& role, const QString& state);
    void attempt_started(int unit, int attempt, qint64 total);
    void pushed(int unit, qint64 sent, qint64 total);
    void attempt_failed(int unit, int attempt, const QString& error, bool will_retry);
    void state(int unit, const QString& state);

private:
    struct Line {
        QString address;
        QString role;
        QString state;
        qint64 sent = 0;
        qint64 total = 0;
        int attempt = 0;
        int quarter = 0;  // the last quarter of the upload reported as a plain line
        std::chrono::steady_clock::time_point started{};
        std::chrono::steady_clock::time_point ended{};
        bool running = false;
    };

    QString text_of(const Line& line) const;
    void redraw_locked(bool force);
    void print_locked(const QString& text);

    const bool redraw_;
    std::FILE* stream_;
    const int columns_;
    std::mutex mutex_;
    std::vector<Line> lines_;
    int drawn_ = 0;  // lines of the block on screen
    std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace cli
