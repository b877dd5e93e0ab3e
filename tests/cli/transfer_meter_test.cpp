// The progress arithmetic: the rate over the last seconds, the time left, and their texts, from
// samples at given times (a row per case).
#include "cli/transfer_meter.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using cli::TransferMeter;
using std::chrono::milliseconds;

struct MeterCase {
    const char* name;
    std::vector<std::pair<int, qint64>> samples;  // (ms after the start, bytes done)
    int now_ms;
    qint64 total;
    std::optional<double> rate;  // bytes a second
    std::optional<double> left;  // seconds
};

TEST(TransferMeter, RateOverTheLastSecondsAndTimeLeft) {
    const MeterCase cases[] = {
        {"nothing sent yet", {}, 3000, 1000, std::nullopt, std::nullopt},
        {"steady", {{1000, 100}, {2000, 200}, {3000, 300}}, 3000, 1000, 100.0, 7.0},
        // Only the last 5 s count: a fast start no longer lifts the rate.
        {"slowed down", {{1000, 10000}, {6000, 10100}, {11000, 10200}}, 11000, 20000, 20.0, 490.0},
        // One chunk every 8 s, slower than the window: the rate still shows them, never 0.
        {"chunks slower than the window",
         {{8000, 8156}, {16000, 16312}},
         17000,
         81560,
         8156.0 / 9.0,
         (81560.0 - 16312.0) / (8156.0 / 9.0)},
        // Nothing moved for longer than the window: no rate (the line says "stalled").
        {"stalled", {{1000, 1000}}, 20000, 2000, std::nullopt, std::nullopt},
        {"moved within the window", {{1000, 1000}}, 4000, 2000, 250.0, 4.0},
        {"done", {{1000, 500}, {2000, 1000}}, 2000, 1000, 500.0, 0.0},
    };
    for (const MeterCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = TransferMeter::Clock::time_point{} + std::chrono::hours(1);
        TransferMeter meter;
        meter.restart(start);
        for (const auto& [at, done] : c.samples) meter.note(start + milliseconds(at), done);
        const auto now = start + milliseconds(c.now_ms);
        const std::optional<double> rate = meter.rate(now);
        ASSERT_EQ(rate.has_value(), c.rate.has_value());
        if (rate) {
            EXPECT_NEAR(*rate, *c.rate, 1e-6 * *c.rate);
            EXPECT_NEAR(*meter.seconds_left(now, c.total), *c.left, 1e-6 * (*c.left + 1));
        }
    }
}

TEST(TransferMeter, TextsNeverSayZeroWhileBytesMove) {
    const struct {
        double rate;
        const char* text;
    } rates[] = {{0.2, "1 B/s"},
                 {850, "850 B/s"},
                 {1024, "1.00 KiB/s"},
                 {12.3 * 1024, "12.3 KiB/s"},
                 {1.5 * 1048576, "1.50 MiB/s"},
                 {0, "0 B/s"}};
    for (const auto& r : rates) EXPECT_EQ(cli::rate_text(r.rate), r.text) << r.rate;
    const struct {
        double seconds;
        const char* text;
    } durations[] = {{0, "0:00"}, {0.2, "0:01"}, {7, "0:07"}, {78, "1:18"}, {3723, "1:02:03"}};
    for (const auto& d : durations) EXPECT_EQ(cli::duration_text(d.seconds), d.text) << d.seconds;
    EXPECT_EQ(cli::bytes_text(512), "512 B");
    EXPECT_EQ(cli::bytes_text(4194304), "4.00 MiB");
    EXPECT_EQ(cli::percent_text(999, 1000), "99%");
    EXPECT_EQ(cli::percent_text(1000, 1000), "100%");
    EXPECT_EQ(cli::percent_text(5, 0), "0%");
}

}  // namespace
