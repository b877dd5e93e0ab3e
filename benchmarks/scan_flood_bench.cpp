// The command-line updater's scan under a flood: `sarn-k7-update scan` while a neighbour on the
// LAN answers its query, for 25 s, with as many malformed replies as it can send (from its own
// address, so that they pass the sender check), against the same scan flooded with valid
// replies, measured in the same benchmark run. A malformed reply is skipped; it must cost
// nothing once skipped, so the two peaks may differ by a little bookkeeping only. Each scan is
// the real program in a private network namespace of its own, flooded and measured by
// sarn-bench-scan-flood-run.
#include "benchmarks.h"
#include "measure.h"
#include "private_network_run.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>

namespace bench {

namespace {

constexpr double FLOOD_SECONDS = 25;
constexpr double LIMIT_MIB = 8;
constexpr int RUN_LIMIT_MS = 3 * 60 * 1000;  // a bound against hangs only

struct FloodedScan {
    double peak_rss = 0;
    double sent = 0;
    double skipped = 0;
    int units = 0;
    QString reason;
};

FloodedScan flooded_scan(const char* kind) {
    const QByteArray out =
        run_in_private_network(QStringLiteral(SARN_BENCH_SCAN_FLOOD_RUN),
                               {QStringLiteral(SARN_BENCH_UPDATER), QString::fromLatin1(kind),
                                QString::number(FLOOD_SECONDS)},
                               RUN_LIMIT_MS);
    const QJsonObject f = QJsonDocument::fromJson(out).object();
    FloodedScan s;
    s.peak_rss = f.value(QStringLiteral("peak_rss")).toDouble();
    s.sent = f.value(QStringLiteral("sent")).toDouble();
    s.skipped = f.value(QStringLiteral("skipped")).toDouble();
    s.units = f.value(QStringLiteral("units")).toInt();
    s.reason = f.value(QStringLiteral("reason")).toString();
    if (s.peak_rss <= 0 || s.sent <= 0)
        throw std::runtime_error("the flooded scan measured nothing: " + out.toStdString());
    return s;
}

QString count_text(double n) {
    return QString::number(n / 1e6, 'f', 2) + QStringLiteral(" M");
}

}  // namespace

void scan_flood_memory(Report& report) {
    say(QStringLiteral("sarn-k7-update scan flooded for %1 s with malformed replies, against "
                       "the same scan flooded with valid replies")
            .arg(FLOOD_SECONDS));
    const FloodedScan valid = flooded_scan("valid");
    say(QStringLiteral("  valid replies: %1 sent, %2 unit(s) listed, peak %3 MiB")
            .arg(count_text(valid.sent))
            .arg(valid.units)
            .arg(valid.peak_rss / MIB, 0, 'f', 1));
    const FloodedScan malformed = flooded_scan("malformed");
    say(QStringLiteral("  malformed replies: %1 sent, %2 taken and skipped (\"%3\"), peak %4 MiB")
            .arg(count_text(malformed.sent), count_text(malformed.skipped), malformed.reason)
            .arg(malformed.peak_rss / MIB, 0, 'f', 1));
    if (malformed.skipped <= 0)
        throw std::runtime_error("the updater took none of the malformed replies");
    const double more = (malformed.peak_rss - valid.peak_rss) / MIB;
    report.add({QStringLiteral("Updater peak memory, scan flooded with malformed replies"),
                QStringLiteral("malformed %1 MiB (%2 replies skipped), valid %3 MiB")
                    .arg(malformed.peak_rss / MIB, 0, 'f', 1)
                    .arg(count_text(malformed.skipped))
                    .arg(valid.peak_rss / MIB, 0, 'f', 1),
                QStringLiteral("%1%2 MiB").arg(more >= 0 ? "+" : "").arg(more, 0, 'f', 1),
                QStringLiteral("<= +%1 MiB").arg(LIMIT_MIB), more <= LIMIT_MIB});
}

}  // namespace bench
