#pragma once
// The arithmetic of progress that tells time (in the manner of rsync's --info=progress2): the rate
// over the last seconds, the time left at that rate, and their texts. No clock of its own: the
// caller gives the time, so that tests give theirs.
#include <QString>

#include <chrono>
#include <deque>
#include <optional>

namespace cli {

class TransferMeter {
public:
    using Clock = std::chrono::steady_clock;
    // The rate is taken over this much of the recent past.
    static constexpr std::chrono::seconds RATE_WINDOW{5};

    // Counting starts (again) at `now` from `done` bytes: a new attempt, or the run's start.
    void restart(Clock::time_point now, qint64 done = 0);
    // `done` bytes at `now` (never fewer than before within one count).
    void note(Clock::time_point now, qint64 done);

    // Bytes a second over the window that ends at `now`, from the last sample before the window
    // (so that slow chunks still give a rate); nothing before the first bytes.
    std::optional<double> rate(Clock::time_point now) const;
    // Seconds until `total` at that rate; nothing while there is no rate.
    std::optional<double> seconds_left(Clock::time_point now, qint64 total) const;
    qint64 done() const { return samples_.empty() ? 0 : samples_.back().done; }

private:
    struct Sample {
        Clock::time_point at;
        qint64 done;
    };
    std::deque<Sample> samples_;
};

// "512 B", "7.9 KiB", "1.5 MiB", "2.25 GiB".
QString bytes_text(qint64 bytes);
// "850 B/s", "12.3 KiB/s", "1.5 MiB/s": never "0.0" for a rate above zero.
QString rate_text(double bytes_per_second);
// "0:07", "1:18", "1:02:03"; seconds rounded up, so that "0:00" means done.
QString duration_text(double seconds);
// "45%", rounded down, so that 100% means every byte.
QString percent_text(qint64 done, qint64 total);

}  // namespace cli
