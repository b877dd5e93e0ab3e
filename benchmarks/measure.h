#pragma once
// Small helpers of the benchmarks: wall-clock timing, throughput, image files, the median.
#include <QElapsedTimer>
#include <QString>
#include <algorithm>
#include <ctime>
#include <functional>
#include <vector>

namespace bench {

inline constexpr double MIB = 1024.0 * 1024.0;

// Seconds that f takes.
inline double seconds_of(const std::function<void()>& f) {
    QElapsedTimer clock;
    clock.start();
    f();
    return double(clock.nsecsElapsed()) / 1e9;
}

// Processor seconds that f takes (the process's, user and system): unlike the wall clock, not
// stretched by whatever else the machine runs meanwhile. For single-threaded work only.
inline double cpu_seconds_of(const std::function<void()>& f) {
    const std::clock_t start = std::clock();
    f();
    return double(std::clock() - start) / CLOCKS_PER_SEC;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

inline QString mib_per_s(double bytes_per_second) {
    return QString::number(bytes_per_second / MIB, 'f', 1) + QStringLiteral(" MiB/s");
}

inline QString ratio_text(double ratio) {
    return QString::number(ratio, 'f', 2) + QLatin1Char('x');
}

// An image of `size` bytes that differ at every offset (the test fixtures' pattern).
void write_image(const QString& path, qint64 size);

}  // namespace bench
