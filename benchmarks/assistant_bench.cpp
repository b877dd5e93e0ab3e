// The whole assistant's peak memory during an update run against eight units: the driven run
// (sarn-bench-assistant-run) in a private network namespace of its own, where its discovery
// broadcast reaches only the simulated mesh. It reports its own peak resident size.
#include "benchmarks.h"
#include "measure.h"

#include "support/temp_dir.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <stdexcept>

namespace bench {

namespace {

constexpr qint64 IMAGE_SIZE = qint64(64) << 20;
constexpr qint64 LIMIT = qint64(120) << 20;
constexpr int RUN_LIMIT_MS = 25 * 60 * 1000;  // a bound against hangs only
const QString NETWORK_SETUP =
    QStringLiteral("ip link set lo up && ip route add default dev lo && exec \"$@\"");

}  // namespace

void assistant_memory(Report& report) {
    say(QStringLiteral("Peak resident size of the whole assistant during a run against 8 units"));
    test::TempDir dir;
    const QString image = dir.file(QStringLiteral("K7-firmware.bin"));
    write_image(image, IMAGE_SIZE);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"),
               env.value(QStringLiteral("PATH")) + QStringLiteral(":/usr/sbin:/sbin"));
    QProcess run;
    run.setProcessEnvironment(env);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(QStringLiteral("unshare"),
              {QStringLiteral("-rn"), QStringLiteral("sh"), QStringLiteral("-c"), NETWORK_SETUP,
               QStringLiteral("sh"), QStringLiteral(SARN_BENCH_ASSISTANT_RUN), image});
    const bool ended = run.waitForFinished(RUN_LIMIT_MS);
    if (!ended)
        run.kill();
    const QString output = QString::fromLocal8Bit(run.readAll());
    static const QRegularExpression peak(QStringLiteral("peak resident size: (\\d+) kB"));
    const auto m = peak.match(output);
    if (!ended || run.exitCode() != 0 || !m.hasMatch())
        throw std::runtime_error("the driven run failed:\n" + output.toStdString());
    const qint64 bytes = m.captured(1).toLongLong() * 1024;
    report.add({QStringLiteral("Assistant peak memory, run against 8 units"),
                QStringLiteral("login, scan, import, update of a %1 MiB image to 8 units; every "
                               "image intact")
                    .arg(IMAGE_SIZE >> 20),
                QString::number(double(bytes) / MIB, 'f', 1) + QStringLiteral(" MiB"),
                QStringLiteral("<= 120 MiB"), bytes <= LIMIT});
}

}  // namespace bench
