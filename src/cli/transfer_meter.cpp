#include "transfer_meter.h"

#include <algorithm>
#include <cmath>

namespace cli {

void TransferMeter::restart(Clock::time_point now, qint64 done) {
    samples_.clear();
    samples_.push_back({now, done});
}

void TransferMeter::note(Clock::time_point now, qint64 done) {
    if (samples_.empty())
        samples_.push_back({now, 0});
    samples_.push_back({now, std::max(done, samples_.back().done)});
    // Only the window and the one sample before it are ever needed.
    while (samples_.size() > 2 && samples_[1].at <= now - RATE_WINDOW) samples_.pop_front();
}

std::optional<double> TransferMeter::rate(Clock::time_point now) const {
    if (samples_.size() < 2 || samples_.back().done == samples_.front().done)
        return std::nullopt;
    // The last sample at or before the window's start, or the first one there is.
    const Sample* from = &samples_.front();
    for (const Sample& s : samples_)
        if (s.at <= now - RATE_WINDOW)
            from = &s;
    const double seconds = std::chrono::duration<double>(now - from->at).count();
    const qint64 moved = samples_.back().done - from->done;
    if (seconds <= 0 || moved <= 0)
        return std::nullopt;
    return double(moved) / seconds;
}

std::optional<double> TransferMeter::seconds_left(Clock::time_point now, qint64 total) const {
    const std::optional<double> r = rate(now);
    if (!r)
        return std::nullopt;
    return double(std::max<qint64>(total - done(), 0)) / *r;
}

QString bytes_text(qint64 bytes) {
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = double(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', value < 10 ? 2 : 1).arg(units[unit]);
}

QString rate_text(double bytes_per_second) {
    if (bytes_per_second < 1024) {
        // A trickle still shows as moving.
        const qint64 whole = qint64(std::ceil(std::max(bytes_per_second, 0.0)));
        return QStringLiteral("%1 B/s").arg(whole);
    }
    return bytes_text(qint64(bytes_per_second)) + QStringLiteral("/s");
}

QString duration_text(double seconds) {
    const qint64 total = qint64(std::ceil(std::max(seconds, 0.0)));
    const qint64 h = total / 3600;
    const qint64 m = (total / 60) % 60;
    const qint64 s = total % 60;
    if (h > 0)
        return QStringLiteral("%1:%2:%3")
            .arg(h)
            .arg(m, 2, 10, QLatin1Char('0'))
            .arg(s, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

QString percent_text(qint64 done, qint64 total) {
    if (total <= 0)
        return QStringLiteral("0%");
    return QStringLiteral("%1%").arg(std::clamp<qint64>(done * 100 / total, 0, 100));
}

}  // namespace cli
