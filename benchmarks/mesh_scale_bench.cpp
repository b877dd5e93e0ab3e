// The command-line updater at scale: `sarn-k7-update update` brings 100 satellites, then the
// main unit, to a 1 MiB image, at most 32 uploads at once, against the same program's run
// against a main unit alone, measured in the same benchmark run. Each run is the real program
// in a private network namespace of its own (it asks on the real discovery port), driven and
// measured by sarn-bench-mesh-scale-run.
//
// The reference: 100 satellites at 32 at a time are 4 rounds of uploads, the main unit a fifth.
// One round is the main unit's own upload time in the one-unit run (from its report: session
// set-up, push and reply). The whole run is compared with the one-unit run's whole time plus
// four more rounds, so that both sides pay the same discovery, login and scan; the uploads
// alone (first upload started to last upload finished, from the progress events) are compared
// with five rounds.
#include "benchmarks.h"
#include "measure.h"
#include "private_network_run.h"

#include "support/temp_dir.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <stdexcept>
#include <vector>

namespace bench {

namespace {

constexpr int SATELLITES = 100;
constexpr int PARALLEL = 32;
constexpr int ROUNDS = (SATELLITES + PARALLEL - 1) / PARALLEL + 1;  // the main unit last
constexpr qint64 IMAGE_SIZE = qint64(1) << 20;
constexpr int REFERENCE_RUNS = 3;
constexpr double TARGET = 1.2;
constexpr qint64 MEMORY_LIMIT = qint64(64) << 20;
constexpr int RUN_LIMIT_MS = 12 * 60 * 1000;  // a bound against hangs only

// What sarn-bench-mesh-scale-run measured of one updater run.
struct UpdaterRun {
    double seconds = 0;
    double peak_rss = 0;
    int peak_threads = 0;
    double main_unit_seconds = 0;
    double upload_phase_seconds = 0;
    double satellites_seconds = 0;
    int most_at_once = 0;
    int failed_attempts = 0;
    double updater_cpu_seconds = 0;
    double simulator_cpu_seconds = 0;
};

UpdaterRun run_updater(const QString& image, int satellites) {
    const QByteArray out =
        run_in_private_network(QStringLiteral(SARN_BENCH_MESH_SCALE_RUN),
                               {QStringLiteral(SARN_BENCH_UPDATER), image,
                                QString::number(satellites), QString::number(PARALLEL)},
                               RUN_LIMIT_MS);

    const QJsonObject f = QJsonDocument::fromJson(out).object();
    const int units = satellites + 1;
    if (f.value(QStringLiteral("updated")).toInt() != units)
        throw std::runtime_error("the updater's report does not say every unit updated: " +
                                 out.toStdString());
    if (f.value(QStringLiteral("intact")).toInt() != units)
        throw std::runtime_error("a unit does not hold the image intact: " + out.toStdString());
    if (f.value(QStringLiteral("most_at_once")).toInt() > PARALLEL)
        throw std::runtime_error("more uploads ran at once than --parallel allows: " +
                                 out.toStdString());
    UpdaterRun r;
    r.seconds = f.value(QStringLiteral("seconds")).toDouble();
    r.peak_rss = f.value(QStringLiteral("peak_rss")).toDouble();
    r.peak_threads = f.value(QStringLiteral("peak_threads")).toInt();
    r.main_unit_seconds = f.value(QStringLiteral("main_unit_seconds")).toDouble();
    r.upload_phase_seconds = f.value(QStringLiteral("upload_phase_seconds")).toDouble();
    r.satellites_seconds = f.value(QStringLiteral("satellites_seconds")).toDouble();
    r.most_at_once = f.value(QStringLiteral("most_at_once")).toInt();
    r.failed_attempts = f.value(QStringLiteral("failed_attempts")).toInt();
    r.updater_cpu_seconds = f.value(QStringLiteral("updater_cpu_seconds")).toDouble();
    r.simulator_cpu_seconds = f.value(QStringLiteral("simulator_cpu_seconds")).toDouble();
    if (r.main_unit_seconds <= 0)
        throw std::runtime_error("the report gives no upload time for the main unit: " +
                                 out.toStdString());
    return r;
}

QString seconds_text(double s) {
    return QString::number(s, 'f', 3) + QStringLiteral(" s");
}

}  // namespace

void mesh_update_at_scale(Report& report) {
    say(QStringLiteral("sarn-k7-update: %1 satellites, then the main unit, %2 MiB image, "
                       "--parallel %3, against its run against the main unit alone")
            .arg(SATELLITES)
            .arg(IMAGE_SIZE >> 20)
            .arg(PARALLEL));
    test::TempDir dir;
    const QString image = dir.file(QStringLiteral("K7-firmware.bin"));
    write_image(image, IMAGE_SIZE);

    std::vector<double> alone_seconds, round_seconds;
    for (int i = 0; i < REFERENCE_RUNS; ++i) {
        const UpdaterRun alone = run_updater(image, 0);
        alone_seconds.push_back(alone.seconds);
        round_seconds.push_back(alone.main_unit_seconds);
        say(QStringLiteral("  main unit alone: whole run %1, its upload %2")
                .arg(seconds_text(alone.seconds), seconds_text(alone.main_unit_seconds)));
    }
    const UpdaterRun mesh = run_updater(image, SATELLITES);
    say(QStringLiteral("  %1 units: whole run %2, uploads %3 (satellites %4, main unit %5), at "
                       "most %6 at once, %7 failed attempts, peak %8 MiB, %9 threads")
            .arg(SATELLITES + 1)
            .arg(seconds_text(mesh.seconds), seconds_text(mesh.upload_phase_seconds),
                 seconds_text(mesh.satellites_seconds), seconds_text(mesh.main_unit_seconds))
            .arg(mesh.most_at_once)
            .arg(mesh.failed_attempts)
            .arg(mesh.peak_rss / MIB, 0, 'f', 1)
            .arg(mesh.peak_threads));

    const double alone = median(alone_seconds);
    const double round = median(round_seconds);
    const double whole_reference = alone + (ROUNDS - 1) * round;
    const double whole_ratio = mesh.seconds / whole_reference;
    report.add({QStringLiteral("Updater, %1 satellites then the main unit, vs its one-unit run "
                               "plus %2 more rounds")
                    .arg(SATELLITES)
                    .arg(ROUNDS - 1),
                QStringLiteral("%1 vs %2: one-unit run %3, one round %4 (medians of %5), %6 "
                               "rounds at --parallel %7; %8 MiB image, every unit intact")
                    .arg(seconds_text(mesh.seconds), seconds_text(whole_reference),
                         seconds_text(alone), seconds_text(round))
                    .arg(REFERENCE_RUNS)
                    .arg(ROUNDS)
                    .arg(PARALLEL)
                    .arg(IMAGE_SIZE >> 20),
                ratio_text(whole_ratio), QStringLiteral("<= %1x").arg(TARGET),
                whole_ratio <= TARGET});
    const double uploads_reference = ROUNDS * round;
    const double uploads_ratio = mesh.upload_phase_seconds / uploads_reference;
    report.add(
        {QStringLiteral("Updater, the uploads of %1 units alone, vs %2 rounds of one upload")
             .arg(SATELLITES + 1)
             .arg(ROUNDS),
         QStringLiteral("%1 (first upload started to last finished; satellites %2, main "
                        "unit %3) vs %4")
             .arg(seconds_text(mesh.upload_phase_seconds), seconds_text(mesh.satellites_seconds),
                  seconds_text(mesh.main_unit_seconds), seconds_text(uploads_reference)),
         ratio_text(uploads_ratio), QStringLiteral("<= %1x").arg(TARGET), uploads_ratio <= TARGET});
    report.add({QStringLiteral("Updater peak memory, %1 units").arg(SATELLITES + 1),
                QStringLiteral("peak resident size of sarn-k7-update; %1 threads at most, %2 "
                               "uploads at once at most")
                    .arg(mesh.peak_threads)
                    .arg(mesh.most_at_once),
                QString::number(mesh.peak_rss / MIB, 'f', 1) + QStringLiteral(" MiB"),
                QStringLiteral("<= 64 MiB"), mesh.peak_rss <= double(MEMORY_LIMIT)});
    // Every upload is encrypted by the updater and decrypted by the simulator on this machine's
    // cores: their processor time over the cores is a floor that no number of rounds shows.
    const int cores = QThread::idealThreadCount();
    const double cpu = mesh.updater_cpu_seconds + mesh.simulator_cpu_seconds;
    const double floor_reference = alone - round + cpu / cores;
    report.note(
        QStringLiteral("Updater at scale, processor time of the %1-unit run: updater %2, "
                       "simulator %3; on %4 cores that alone takes at least %5, against "
                       "the uploads' %6; the whole run against the one-unit run without "
                       "its upload plus that floor: %7 vs %8, %9")
            .arg(SATELLITES + 1)
            .arg(seconds_text(mesh.updater_cpu_seconds), seconds_text(mesh.simulator_cpu_seconds))
            .arg(cores)
            .arg(seconds_text(cpu / cores), seconds_text(mesh.upload_phase_seconds),
                 seconds_text(mesh.seconds), seconds_text(floor_reference),
                 ratio_text(mesh.seconds / floor_reference)));
    report.note(QStringLiteral(
        "Updater at scale: one round is the main unit's upload time (session set-up, push, "
        "reply) in the updater's run against the main unit alone; the whole run is judged "
        "against that run plus four more rounds, so both sides pay the same discovery "
        "(about 2 s of silence), login and scan, and the uploads alone against five rounds. "
        "Peak threads sampled from /proc every 2 ms."));
}

}  // namespace bench
