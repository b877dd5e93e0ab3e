// Peak resident sizes, as the kernel accounts them when the process ends: the client alone
// uploading a 1 GiB image (it must stream the file, never hold it), and the whole assistant
// during an update run against eight units.
#include "benchmarks.h"
#include "measure.h"
#include "measured_process.h"
#include "simulated_mesh.h"

#include "support/qrx_env.h"
#include "support/qrx_files.h"
#include "support/temp_dir.h"

#include <QFile>

#include <stdexcept>

namespace bench {

namespace {

constexpr qint64 LARGE_IMAGE = qint64(1) << 30;
constexpr qint64 CLIENT_LIMIT = qint64(32) << 20;
constexpr double UPLOAD_LIMIT_SECONDS = 30 * 60;  // a bound against hangs only

QString mib(qint64 bytes) {
    return QString::number(double(bytes) / MIB, 'f', 1) + QStringLiteral(" MiB");
}

QString read_text(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()).trimmed() : QString();
}

}  // namespace

void client_memory(Report& report) {
    say(QStringLiteral("Peak resident size of the client uploading a %1 MiB image")
            .arg(LARGE_IMAGE >> 20));
    test::PrivateHome home;
    test::TempDir dir;
    const QString image = dir.file(QStringLiteral("image.bin"));
    write_image(image, LARGE_IMAGE);
    const uint32_t crc = test::zlib_file_crc(image);
    SimulatedMesh mesh(1);
    const QString log = dir.file(QStringLiteral("client.log"));
    MeasuredProcess client(
        QStringLiteral(SARN_BENCH_UPLOAD_CLIENT),
        {LOOPBACK, QString::number(mesh.ssh_port(QStringLiteral("unit0"))), owner_user(), image},
        log);
    client.feed_and_close(OWNER_PASSWORD.toUtf8() + '\n');
    const ProcessEnd end = client.wait(UPLOAD_LIMIT_SECONDS);
    if (end.exit_code != 0)
        throw std::runtime_error("the upload client failed: " + read_text(log).toStdString());
    if (!mesh.holds_intact(QStringLiteral("unit0"), LARGE_IMAGE, crc))
        throw std::runtime_error("the unit does not hold the 1 GiB image intact");
    report.add({QStringLiteral("Client peak memory, 1 GiB upload"),
                QStringLiteral("peak resident size of the upload process; image intact"),
                mib(end.peak_rss), QStringLiteral("<= 32 MiB"), end.peak_rss <= CLIENT_LIMIT});
}

}  // namespace bench
