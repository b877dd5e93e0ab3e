// crc32_file reads the file once in 4096-byte blocks and folds each into the CRC; plain reading
// does the same reads and nothing else. The file is read once beforehand so that both find it in
// the page cache (the hardest case for the checksum: no disk to wait for), and each is timed
// several times, alternating, taking the median of the processor time each run costs, which
// other work on a shared machine does not stretch.
#include "benchmarks.h"
#include "measure.h"

#include "qrx_tools/qrxv2/proto/common/crc32.h"
#include "support/temp_dir.h"

#include <QFile>

namespace bench {

namespace {

constexpr qint64 FILE_SIZE = qint64(128) << 20;
constexpr int ROUNDS = 11;
constexpr double TARGET = 0.8;

qint64 read_plainly(QFile& file) {
    file.seek(0);
    char block[qrxv2::CRC_FILE_BLOCK];
    qint64 total = 0;
    for (qint64 n; (n = file.read(block, sizeof block)) > 0;) total += n;
    file.seek(0);
    return total;
}

}  // namespace

void crc32_file_throughput(Report& report) {
    say(QStringLiteral("crc32_file against plain reading, %1 MiB file").arg(FILE_SIZE >> 20));
    test::TempDir dir;
    const QString path = dir.file(QStringLiteral("image.bin"));
    write_image(path, FILE_SIZE);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot open the image");
    read_plainly(file);  // into the page cache

    std::vector<double> crc_times, read_times;
    volatile uint32_t sink = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        read_times.push_back(cpu_seconds_of([&] { sink = uint32_t(read_plainly(file)); }));
        crc_times.push_back(cpu_seconds_of([&] { sink = qrxv2::crc32_file(file); }));
    }
    (void)sink;
    const double crc_rate = FILE_SIZE / median(crc_times);
    const double read_rate = FILE_SIZE / median(read_times);
    const double ratio = crc_rate / read_rate;
    report.add({QStringLiteral("crc32_file vs plain reading"),
                QStringLiteral("crc32_file %1, plain reading %2 (processor time, median of %3)")
                    .arg(mib_per_s(crc_rate), mib_per_s(read_rate))
                    .arg(ROUNDS),
                ratio_text(ratio), QStringLiteral(">= 0.80x"), ratio >= TARGET});
}

}  // namespace bench
