// One measured run of the command-line updater against a simulated mesh of a main unit and
// SATELLITES satellites: the updater's wall-clock time (start to exit), its peak resident size
// (the kernel's account, at its end), its peak thread count (sampled from /proc while it runs),
// the processor time it and the simulator used meanwhile, what its JSON report and JSON progress
// events say, and whether every unit holds the image intact. Prints these figures as one JSON
// object on standard output; the judging is left to the mesh-scale benchmark, which runs this
// program.
//   sarn-bench-mesh-scale-run UPDATER IMAGE SATELLITES PARALLEL
// Runs in a private network namespace (the updater asks on 255.255.255.255:20002).
#include "measured_process.h"
#include "simulated_mesh.h"

#include "support/qrx_env.h"
#include "support/qrx_files.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

constexpr double RUN_LIMIT_SECONDS = 10 * 60;  // a bound against hangs only
constexpr auto SAMPLE_INTERVAL = std::chrono::milliseconds(2);

// The "Threads:" line of /proc/PID/status, while PID is still this program's child (a pid can
// be reused once the child has been reaped).
std::optional<int> thread_count(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::optional<int> threads;
    bool ours = false;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("PPid:", 0) == 0)
            ours = std::stol(line.substr(5)) == long(::getpid());
        else if (line.rfind("Threads:", 0) == 0)
            threads = std::stoi(line.substr(8));
    }
    return ours ? threads : std::nullopt;
}

// The fields of /proc/PID/stat after the command name (which may hold spaces), from "state" on.
QStringList stat_fields(long pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromLatin1(file.readAll());
    return text.mid(text.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
}

// This program's child that runs the simulator.
long simulator_pid() {
    const QString own = QString::number(::getpid());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const long pid = entry.toLong(&number);
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        if (number && stat_fields(pid).value(1) == own && comm.open(QIODevice::ReadOnly) &&
            comm.readAll().trimmed() == "sarn-k7-unitsim")
            return pid;
    }
    throw std::runtime_error("cannot find the simulator's process");
}

// User and system seconds that a process has used so far (fields 14 and 15 of its stat).
double cpu_seconds(long pid) {
    const QStringList fields = stat_fields(pid);
    if (fields.size() < 13)
        throw std::runtime_error("cannot read the simulator's processor time");
    return (fields.at(11).toDouble() + fields.at(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

// What the updater's "--progress json" events say about the uploads.
struct UploadEvents {
    double phase_seconds = 0;       // first "started" to last "finished"
    double satellites_seconds = 0;  // first "started" to the main unit's "started"
    int most_at_once = 0;           // uploads running at the same moment
    int failed_attempts = 0;        // "attempt_failed" events
};

UploadEvents read_events(const QString& log, quint16 main_port) {
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the updater's output");
    std::optional<QDateTime> first_started, last_finished, main_started;
    QSet<int> running;
    UploadEvents events;
    while (!file.atEnd()) {
        const QJsonObject event = QJsonDocument::fromJson(file.readLine()).object();
        const QString kind = event.value(QStringLiteral("event")).toString();
        const QDateTime time = QDateTime::fromString(event.value(QStringLiteral("time")).toString(),
                                                     Qt::ISODateWithMs);
        const int port = event.value(QStringLiteral("port")).toInt();
        if (kind == QLatin1String("started")) {
            running.insert(port);
            events.most_at_once = std::max(events.most_at_once, int(running.size()));
            if (!first_started)
                first_started = time;
            if (port == main_port && !main_started)
                main_started = time;
        } else if (kind == QLatin1String("attempt_failed")) {
            running.remove(port);
            ++events.failed_attempts;
        } else if (kind == QLatin1String("finished")) {
            running.remove(port);
            last_finished = time;
        }
    }
    if (!first_started || !last_finished || !main_started)
        throw std::runtime_error("the updater's progress events lack a start or an end");
    events.phase_seconds = double(first_started->msecsTo(*last_finished)) / 1000.0;
    events.satellites_seconds = double(first_started->msecsTo(*main_started)) / 1000.0;
    return events;
}

QString file_text(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QJsonObject measured_run(const QString& updater, const QString& image, int satellites,
                         int parallel) {
    test::PrivateHome home;  // a fresh host-key store, inherited by the updater
    test::TempDir dir;
    test::UnitsimOptions options;
    options.discovery_port = 20002;
    options.bind = QStringLiteral("0.0.0.0");  // broadcasts reach only a wildcard socket
    bench::SimulatedMesh mesh(satellites + 1, {}, options);
    const quint16 main_port = mesh.ssh_port(QStringLiteral("unit0"));

    const QString report_file = dir.file(QStringLiteral("report.json"));
    const QString log = dir.file(QStringLiteral("updater.log"));
    const QStringList arguments{QStringLiteral("update"),           image,
                                QStringLiteral("--email"),          bench::OWNER_EMAIL,
                                QStringLiteral("--password-stdin"), QStringLiteral("--parallel"),
                                QString::number(parallel),          QStringLiteral("--json"),
                                QStringLiteral("--progress"),       QStringLiteral("json"),
                                QStringLiteral("--output"),         report_file};
    const long simulator = simulator_pid();
    const double simulator_cpu_before = cpu_seconds(simulator);
    QElapsedTimer clock;
    clock.start();
    bench::MeasuredProcess run(updater, arguments, log);
    run.feed_and_close(bench::OWNER_PASSWORD.toUtf8() + '\n');
    // This thread samples the updater's threads and reads the simulator's log lines while
    // another waits for the updater's end: the simulator writes a line per event into a pipe
    // that only this thread reads, and a full pipe would stall the simulated units.
    int peak_threads = 0;
    bench::ProcessEnd end;
    std::exception_ptr wait_failed;
    std::atomic<bool> ended{false};
    std::jthread waiter([&] {
        try {
            end = run.wait(RUN_LIMIT_SECONDS);
        } catch (...) {
            wait_failed = std::current_exception();
        }
        ended = true;
    });
    while (!ended) {
        if (const auto n = thread_count(long(run.pid())))
            peak_threads = std::max(peak_threads, *n);
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(SAMPLE_INTERVAL);
    }
    waiter.join();
    if (wait_failed)
        std::rethrow_exception(wait_failed);
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    const double simulator_cpu = cpu_seconds(simulator) - simulator_cpu_before;
    if (end.exit_code != 0) {
        throw std::runtime_error(
            QStringLiteral("the updater ended with %1 %2; its output:\n%3")
                .arg(end.exit_code < 0 ? QStringLiteral("signal") : QStringLiteral("exit code"))
                .arg(end.exit_code < 0 ? end.signal : end.exit_code)
                .arg(file_text(log))
                .toStdString());
    }

    const QJsonObject report = QJsonDocument::fromJson(file_text(report_file).toUtf8()).object();
    int updated = 0;
    double main_unit_seconds = -1;
    for (const QJsonValue& v : report.value(QStringLiteral("units")).toArray()) {
        const QJsonObject unit = v.toObject();
        updated += unit.value(QStringLiteral("outcome")).toString() == QLatin1String("updated");
        if (unit.value(QStringLiteral("port")).toInt() == main_port)
            main_unit_seconds = unit.value(QStringLiteral("seconds")).toDouble(-1);
    }
    const uint32_t crc = test::zlib_file_crc(image);
    const qint64 size = QFileInfo(image).size();
    int intact = 0;
    for (int i = 0; i <= satellites; ++i)
        intact += mesh.holds_intact(QStringLiteral("unit%1").arg(i), size, crc);
    const UploadEvents events = read_events(log, main_port);

    return QJsonObject{{"seconds", seconds},
                       {"peak_rss", double(end.peak_rss)},
                       {"peak_threads", peak_threads},
                       {"updater_cpu_seconds", end.cpu_seconds},
                       {"simulator_cpu_seconds", simulator_cpu},
                       {"units", satellites + 1},
                       {"updated", updated},
                       {"intact", intact},
                       {"main_unit_seconds", main_unit_seconds},
                       {"upload_phase_seconds", events.phase_seconds},
                       {"satellites_seconds", events.satellites_seconds},
                       {"most_at_once", events.most_at_once},
                       {"failed_attempts", events.failed_attempts}};
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    bool numbers = args.size() == 5;
    const int satellites = numbers ? args.at(3).toInt(&numbers) : 0;
    const int parallel = numbers ? args.at(4).toInt(&numbers) : 0;
    if (!numbers || satellites < 0 || parallel < 1) {
        std::fprintf(stderr,
                     "usage: sarn-bench-mesh-scale-run UPDATER IMAGE SATELLITES PARALLEL\n");
        return 2;
    }
    try {
        const QJsonObject figures = measured_run(args.at(1), args.at(2), satellites, parallel);
        std::printf("%s\n", QJsonDocument(figures).toJson(QJsonDocument::Compact).constData());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
