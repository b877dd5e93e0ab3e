// What the CRC-32 costs an upload: crc32_file of a 64 MiB image (in the page cache, so nothing
// but the checksum is measured) against the upload of that image to a simulated unit over SSH on
// loopback, both timed in the same run. The share is what checking an image adds to sending it.
#include "benchmarks.h"
#include "measure.h"
#include "simulated_mesh.h"

#include "qrx_tools/qrxv2/application.h"
#include "qrx_tools/qrxv2/proto/common/crc32.h"
#include "qrx_tools/qrxv2/proto/qrx/constants.h"
#include "support/qrx_env.h"
#include "support/qrx_files.h"
#include "support/temp_dir.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>

namespace bench {

namespace {

constexpr qint64 IMAGE_SIZE = qint64(64) << 20;
constexpr int CRC_ROUNDS = 11;
constexpr int UPLOAD_ROUNDS = 3;
constexpr double TARGET = 0.05;  // a twentieth of the upload at most
constexpr double SESSION_TIMEOUT = 30;

void upload(quint16 port, const QString& image) {
    qrxv2::QRXApplication app(LOOPBACK, port, owner_user(), OWNER_PASSWORD, SESSION_TIMEOUT);
    const auto reply = app.request(qrxv2::qrx::OPCODE_FORCE_UPGRADE, std::nullopt, image);
    app.close();
    const QJsonObject answer = QJsonDocument::fromJson(reply.value_or(QString()).toUtf8()).object();
    if (answer.value(QStringLiteral("error_code")).toInt(-1) != 0)
        throw std::runtime_error("the unit refused the image");
}

}  // namespace

void crc32_share_of_upload(Report& report) {
    say(QStringLiteral("crc32_file of a %1 MiB image against its upload to one unit")
            .arg(IMAGE_SIZE >> 20));
    test::PrivateHome home;  // the client's known-hosts store
    test::TempDir dir;
    const QString path = dir.file(QStringLiteral("image.bin"));
    write_image(path, IMAGE_SIZE);
    const uint32_t expected = test::zlib_file_crc(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot open the image");

    SimulatedMesh mesh(1);
    const quint16 port = mesh.ssh_port(QStringLiteral("unit0"));
    upload(port, path);  // warm-up: the host key recorded, the image in the page cache

    std::vector<double> crc_times, upload_times;
    for (int round = 0; round < UPLOAD_ROUNDS; ++round) {
        upload_times.push_back(seconds_of([&] { upload(port, path); }));
        if (!mesh.holds_intact(QStringLiteral("unit0"), IMAGE_SIZE, expected))
            throw std::runtime_error("the unit does not hold the image intact");
    }
    for (int round = 0; round < CRC_ROUNDS; ++round) {
        uint32_t crc = 0;
        crc_times.push_back(seconds_of([&] { crc = qrxv2::crc32_file(file); }));
        if (crc != expected)
            throw std::runtime_error("crc32_file disagrees with zlib");
    }
    const double crc_seconds = median(crc_times);
    const double upload_seconds = median(upload_times);
    const double share = crc_seconds / upload_seconds;
    report.add({QStringLiteral("crc32_file's share of an upload"),
                QStringLiteral("crc32_file %1 ms (%2), upload %3 s (%4); %5 MiB, median of %6 "
                               "and %7")
                    .arg(crc_seconds * 1000, 0, 'f', 1)
                    .arg(mib_per_s(IMAGE_SIZE / crc_seconds))
                    .arg(upload_seconds, 0, 'f', 2)
                    .arg(mib_per_s(IMAGE_SIZE / upload_seconds))
                    .arg(IMAGE_SIZE >> 20)
                    .arg(CRC_ROUNDS)
                    .arg(UPLOAD_ROUNDS),
                QString::number(share * 100, 'f', 1) + QLatin1Char('%'), QStringLiteral("<= 5%"),
                share <= TARGET});
}

}  // namespace bench
