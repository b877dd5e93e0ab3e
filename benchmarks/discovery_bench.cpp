// A collect run over a simulated mesh of 200 units: the run must find every unit and end the
// receive time-out (2 s) after the later of the last reply and the last query round, not later;
// and so again when 20 of the units miss the first query (a lost broadcast).
#include "benchmarks.h"
#include "measure.h"
#include "simulated_mesh.h"

#include "qrx_tools/qrxv2/application.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/qsn/client.h"
#include "qrx_tools/qrxv2/proto/qsn/discovery_record.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <algorithm>

namespace bench {

namespace {

constexpr int UNITS = 200;
constexpr double TIMEOUT = 2.0;      // the scan's receive time-out
constexpr double LATE_LIMIT = 0.25;  // how much later than the time-out the run may end

// Keeps the replies and the moment each new one arrived.
class TimedRecord : public qrxv2::MemoryDiscoveryRecord {
public:
    explicit TimedRecord(const QElapsedTimer& clock) : clock_(clock) {}
    void append_scan_result(const QByteArray& raw) override {
        MemoryDiscoveryRecord::append_scan_result(raw);
        last_reply_seconds = double(clock_.nsecsElapsed()) / 1e9;
    }
    double last_reply_seconds = 0;

private:
    const QElapsedTimer& clock_;
};

void collect_run(Report& report, int missing_first_query) {
    const QString what = missing_first_query == 0
                             ? QStringLiteral("Discovery, %1 units, collect run").arg(UNITS)
                             : QStringLiteral("Discovery, %1 units, %2 miss the first query")
                                   .arg(UNITS)
                                   .arg(missing_first_query);
    say(what);
    SimulatedMesh mesh(UNITS, {}, {}, missing_first_query);
    QElapsedTimer clock;
    TimedRecord record(clock);
    clock.start();
    QString ended_by;
    try {
        qrxv2::QSNApplication app(LOOPBACK, mesh.discovery_port(), TIMEOUT, &record);
        app.request(1, QJsonValue(QJsonArray()), std::nullopt, std::nullopt, 1);
        ended_by = QStringLiteral("a reply");
    } catch (const qrxv2::compat::TimeoutError&) {
        ended_by = QStringLiteral("the receive time-out");
    }
    const double total = double(clock.nsecsElapsed()) / 1e9;
    QSet<int> ports;  // every unit has an SSH port of its own
    for (const QByteArray& raw : record.scan_result_arr) {
        const QJsonObject result =
            QJsonDocument::fromJson(raw).object().value(QStringLiteral("result")).toObject();
        ports.insert(result.value(QStringLiteral("qrx_port")).toArray().at(0).toInt());
    }
    // Later query rounds are answered again by every unit: the silence counts from them too.
    const double last_round =
        (qrxv2::QSNClient::QUERY_ROUNDS - 1) * qrxv2::QSNClient::QUERY_INTERVAL_SECONDS;
    const double after_last = total - std::max(record.last_reply_seconds, last_round);
    const bool all_found = ports.size() == UNITS;
    const bool ends_in_time = after_last >= TIMEOUT && after_last <= TIMEOUT + LATE_LIMIT;
    report.add({what,
                QStringLiteral("last reply after %1 s, run ended by %2 after %3 s")
                    .arg(record.last_reply_seconds, 0, 'f', 3)
                    .arg(ended_by)
                    .arg(total, 0, 'f', 3),
                QStringLiteral("%1 of %2 found, ended %3 s after the last reply or query")
                    .arg(ports.size())
                    .arg(UNITS)
                    .arg(after_last, 0, 'f', 3),
                QStringLiteral("all found, ends 2 s after the last reply or query"),
                all_found && ends_in_time});
}

}  // namespace

void discovery_scale(Report& report) {
    collect_run(report, 0);
    collect_run(report, UNITS / 10);
}

}  // namespace bench
