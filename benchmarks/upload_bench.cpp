// Uploads over SSH on loopback: the assistant's own upload (a fresh session, the image pushed
// in 8156-byte chunks each acknowledged before the next, the JSON reply) against scp of the
// same file, and eight units at once against one. Every round is checked: the unit must hold
// the image intact.
#include "benchmarks.h"
#include "cipher_choice_transport.h"
#include "measure.h"
#include "openssh_peer.h"
#include "round_trip_transport.h"
#include "simulated_mesh.h"
#include "stop_and_wait_floor.h"

#include "qrx_tools/qrxv2/application.h"
#include "qrx_tools/qrxv2/proto/qrx/client.h"
#include "qrx_tools/qrxv2/proto/qrx/constants.h"
#include "qrx_tools/qrxv2/proto/qrx/packet.h"
#include "support/qrx_env.h"
#include "support/qrx_files.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bench {

namespace {

// The qint64 cast makes the shift a 64-bit one: 64 << 20 is 67,108,864 bytes. Shifting right by 20
// gives the 64 MiB of the report texts back.
constexpr qint64 IMAGE_SIZE = qint64(64) << 20;
constexpr int ROUNDS = 5;  // loopback timings on a shared machine vary from run to run
constexpr int UNITS_AT_ONCE = 8;
constexpr double SESSION_TIMEOUT = 30;

// A missing reply, text that is not a JSON object and an object without a numeric error_code all
// end as -1 and throw. {"error_code":0} passes, {"error_code":"0"} does not, since toInt converts
// no strings.
void expect_success(const std::optional<QString>& reply) {
    const QJsonObject answer = QJsonDocument::fromJson(reply.value_or(QString()).toUtf8()).object();
    if (answer.value(QStringLiteral("error_code")).toInt(-1) != 0)
        throw std::runtime_error("the unit refused the image: " +
                                 reply.value_or(QString()).toStdString());
}

// The assistant's upload to one unit: session, request, close.
void upload(quint16 port, const QString& image) {
    // The application is built anew in each call, so callers that time upload() measure session
    // setup and close along with the transfer.
    qrxv2::QRXApplication app(LOOPBACK, port, owner_user(), OWNER_PASSWORD, SESSION_TIMEOUT);
    expect_success(app.request(qrxv2::qrx::OPCODE_FORCE_UPGRADE, std::nullopt, image));
    app.close();
}

// The same upload through a transport with another SSH choice.
void upload_with(quint16 port, const QString& image, const SshChoice& choice) {
    qrxv2::QRXClient client(LOOPBACK, port, SESSION_TIMEOUT);
    // The transport has to be in place before assoc(), the first call that talks to the unit. The
    // token is then fetched ahead of the request.
    client.use_transport(std::make_unique<CipherChoiceTransport>(
        qrxv2::QRXEndpoint{LOOPBACK, port, SESSION_TIMEOUT, owner_user(), OWNER_PASSWORD}, choice));
    client.assoc();
    client.request_token();
    const auto reply = client.request(qrxv2::qrx::OPCODE_FORCE_UPGRADE, std::nullopt, image);
    // The client answers with bytes, not text. An absent reply becomes empty text, which
    // expect_success rejects.
    expect_success(QString::fromUtf8(reply.value_or(QByteArray())));
    client.close();
}

// One upload through the watched transport: what its round trips were made of.
QString round_trip_account(quint16 port, const QString& image) {
    // In seconds. The account below spells the limit out as "10 ms", so the two must change
    // together.
    constexpr double STALL = 0.010;  // a round trip this long waited for something
    auto watched = std::make_unique<RoundTripTransport>(
        qrxv2::QRXEndpoint{LOOPBACK, port, SESSION_TIMEOUT, owner_user(), OWNER_PASSWORD});
    // The reference is taken before ownership moves to the client. Moving the unique_ptr leaves
    // the object where it is, so the reference holds as long as the client keeps the transport.
    const RoundTripTransport& transport = *watched;
    qrxv2::QRXClient client(LOOPBACK, port, SESSION_TIMEOUT);
    client.use_transport(std::move(watched));
    client.assoc();
    client.request_token();
    // Only the request is timed here; association and the token exchange lie outside this total.
    const double total =
        seconds_of([&] { client.request(qrxv2::qrx::OPCODE_FORCE_UPGRADE, std::nullopt, image); });
    std::vector<double> times = transport.round_trips();
    int stalls = 0;
    double stalled = 0;
    for (double t : times) {
        // Round trips of 2, 15 and 40 ms give two stalls and 0.055 s stalled. One of exactly 10 ms
        // is not counted.
        if (t > STALL) {
            ++stalls;
            stalled += t;
        }
    }
    const QString account =
        QStringLiteral(
            "%1 round trips, median %2 ms; %3 of them waited longer than 10 ms, "
            "%4 s of the upload's %5 s")
            .arg(times.size())
            .arg(median(times) * 1000, 0, 'f', 3)
            .arg(stalls)
            .arg(stalled, 0, 'f', 2)
            .arg(total, 0, 'f', 2);
    client.close();
    return account;
}

// Throwing ends the whole benchmark, so a damaged image can never contribute to a reported median.
void require_intact(const SimulatedMesh& mesh, const QString& unit, uint32_t crc) {
    if (!mesh.holds_intact(unit, IMAGE_SIZE, crc))
        throw std::runtime_error(unit.toStdString() + " does not hold the image intact");
}

// Median seconds of ROUNDS uploads to unit0, each checked.
double single_unit_seconds(const SimulatedMesh& mesh, uint32_t crc,
                           const std::function<void()>& one_upload) {
    std::vector<double> times;
    for (int round = 0; round < ROUNDS; ++round) {
        // The check comes after the timed call and adds nothing to the figure. Only unit0 is
        // checked, so one_upload has to send there.
        times.push_back(seconds_of(one_upload));
        require_intact(mesh, QStringLiteral("unit0"), crc);
    }
    return median(times);
}

}  // namespace

// Times both uploads, then explains the result with notes on round trips, a bare TCP ceiling,
// ciphers and other SSH choices. The notes are relative to figures measured earlier in the
// function: scp_rate serves the ceiling too, so the order of the sections matters.
void single_upload_against_scp(Report& report) {
    say(QStringLiteral("Upload of a %1 MiB image to one unit over SSH on loopback, against scp")
            .arg(IMAGE_SIZE >> 20));
    test::PrivateHome home;  // the client's known-hosts store
    test::TempDir dir;
    const QString image = dir.file(QStringLiteral("image.bin"));
    write_image(image, IMAGE_SIZE);
    // Computed once from the source file; every later copy, on the unit or from scp, is compared
    // with this value.
    const uint32_t crc = test::zlib_file_crc(image);
    QDir(dir.path()).mkpath(QStringLiteral("openssh"));
    QDir(dir.path()).mkpath(QStringLiteral("received"));
    const QString copy = dir.file(QStringLiteral("received/image.bin"));

    // Declared after the home and the temporary directory, so it is destroyed before either of
    // them goes.
    SimulatedMesh mesh(1);
    const quint16 port = mesh.ssh_port(QStringLiteral("unit0"));
    OpenSshPeer openssh(dir.file(QStringLiteral("openssh")));

    // Warm-up: host keys recorded on both sides, the image in the page cache.
    upload(port, image);
    openssh.scp(image, copy);

    std::vector<double> ours, theirs;
    // Ours and scp take turns within a round, so a slow spell of the machine tends to touch both
    // medians and not just one.
    for (int round = 0; round < ROUNDS; ++round) {
        ours.push_back(seconds_of([&] { upload(port, image); }));
        require_intact(mesh, QStringLiteral("unit0"), crc);
        theirs.push_back(seconds_of([&] { openssh.scp(image, copy); }));
        // The size is compared first, so a copy of the wrong length is rejected without reading it
        // through for its checksum.
        if (QFileInfo(copy).size() != IMAGE_SIZE || test::zlib_file_crc(copy) != crc)
            throw std::runtime_error("scp's copy is not intact");
    }
    // Bytes per second from the median time. At 0.50 s for ours and 0.40 s for scp the rates are
    // 128 and 160 MiB/s, a ratio of 0.80, which meets the 0.50 target.
    const double our_rate = IMAGE_SIZE / median(ours);
    const double scp_rate = IMAGE_SIZE / median(theirs);
    report.add({QStringLiteral("Upload, one unit, vs scp"),
                QStringLiteral("ours %1, scp %2 (median of %3, %4 MiB)")
                    .arg(mib_per_s(our_rate), mib_per_s(scp_rate))
                    .arg(ROUNDS)
                    .arg(IMAGE_SIZE >> 20),
                ratio_text(our_rate / scp_rate), QStringLiteral(">= 0.50x"),
                our_rate / scp_rate >= 0.5});

    // This is one more upload, made after the timed rounds, so watching the round trips does not
    // disturb the medians above.
    report.note(QStringLiteral("Our upload's pace (every 8156-byte chunk waits for its "
                               "acknowledgement): ") +
                round_trip_account(port, image) + QLatin1Char('.'));

    // What waiting for every chunk costs on this machine with nothing else in the way.
    const qrxv2::QRXPacket_C407 chunk_packet;
    const int packet_size = int(qrxv2::QRXPacket_C407::MAX_PACKET_SIZE);
    // The capacity is asked of a packet object, so the ceiling is measured with the same chunk
    // size as the packet class provides.
    const int chunk_size = int(chunk_packet.payload_capacity());
    const int answer_size = packet_size - chunk_size;  // an answer carries no chunk
    QStringList floors;
    for (const auto& [placement, where] :
         {std::pair{Placement::other_cores, QStringLiteral("the two ends on different cores")},
          std::pair{Placement::one_core, QStringLiteral("both on one core")}}) {
        const std::optional<StopAndWaitFloor> floor =
            measure_stop_and_wait_floor(placement, packet_size, answer_size, chunk_size, 8192);
        // A placement without a measurement is left out of the list. If neither gives one, the
        // whole note is dropped below.
        if (!floor)
            continue;
        floors.append(QStringLiteral("%1: round trip %2 ms, %3 = %4 of scp")
                          .arg(where)
                          .arg(floor->round_trip_seconds * 1000, 0, 'f', 3)
                          .arg(mib_per_s(floor->payload_bytes_per_second),
                               ratio_text(floor->payload_bytes_per_second / scp_rate)));
    }
    if (!floors.isEmpty()) {
        report.note(QStringLiteral("Ceiling of any upload that waits for every chunk on this "
                                   "machine (plain TCP on loopback, %1-byte packets answered by "
                                   "%2 bytes, blocking reads; no SSH, no file, no checksum): %3. "
                                   "The client and the simulated unit are separate processes, "
                                   "which the system usually places on different cores.")
                        .arg(packet_size)
                        .arg(answer_size)
                        .arg(floors.join(QStringLiteral("; "))));
    }

    const QString our_cipher = default_negotiated_cipher(LOOPBACK, port);
    const QString scp_cipher = openssh.negotiated_cipher(image, copy);
    // ssh_version(0) demands no minimum version, so libssh returns its version text and not null.
    report.note(QStringLiteral("Ciphers negotiated: our upload (libssh %1 defaults against the "
                               "simulated unit) %2; scp (OpenSSH defaults) %3.")
                    .arg(QString::fromLatin1(ssh_version(0)), our_cipher, scp_cipher));

    // What other choices give our upload, against the library's own measured the same way.
    const double library_seconds =
        single_unit_seconds(mesh, crc, [&] { upload_with(port, image, SshChoice{}); });
    // The baseline above goes through upload_with, not upload(), so these comparisons differ in
    // the SSH choice and not in the client code around it.
    QStringList gains;
    // Judging by the labels, the first flag is TCP_NODELAY and the second prompt acknowledgements.
    // Rows that name only a cipher leave both flags at SshChoice's defaults.
    const struct {
        QString label;
        SshChoice choice;
    } choices[] = {
        {QStringLiteral("without prompt acknowledgements"), SshChoice{QString(), true, false}},
        {QStringLiteral("without TCP_NODELAY"), SshChoice{QString(), false, true}},
        {QStringLiteral("without either (libssh alone)"), SshChoice{QString(), false, false}},
        {QStringLiteral("aes128-gcm@openssh.com"),
         SshChoice{QStringLiteral("aes128-gcm@openssh.com")}},
        {QStringLiteral("aes256-gcm@openssh.com"),
         SshChoice{QStringLiteral("aes256-gcm@openssh.com")}},
        {QStringLiteral("aes128-ctr"), SshChoice{QStringLiteral("aes128-ctr")}},
    };
    for (const auto& [label, choice] : choices) {
        // Each choice gets its own ROUNDS checked uploads. The ratio divides the library's time by
        // this one: 0.60 s against 0.50 s gives 1.20, so above 1 means faster than the library's
        // own choice.
        const double s = single_unit_seconds(mesh, crc, [&] { upload_with(port, image, choice); });
        gains.append(QStringLiteral("%1 %2 (%3)")
                         .arg(label, mib_per_s(IMAGE_SIZE / s), ratio_text(library_seconds / s)));
    }
    report.note(
        QStringLiteral("Our upload with other SSH choices, relative to the library's own "
                       "(libssh's default cipher, TCP_NODELAY, prompt acknowledgements; %1): %2.")
            .arg(mib_per_s(IMAGE_SIZE / library_seconds), gains.join(QStringLiteral("; "))));
}

// Measures one unit alone first, then all units together on the same mesh, and compares the summed
// throughput with the single rate.
void eight_units_at_once(Report& report) {
    say(QStringLiteral("Upload of a %1 MiB image to %2 units at once, against one unit")
            .arg(IMAGE_SIZE >> 20)
            .arg(UNITS_AT_ONCE));
    test::PrivateHome home;
    test::TempDir dir;
    const QString image = dir.file(QStringLiteral("image.bin"));
    write_image(image, IMAGE_SIZE);
    const uint32_t crc = test::zlib_file_crc(image);
    SimulatedMesh mesh(UNITS_AT_ONCE);
    for (int i = 0; i < UNITS_AT_ONCE; ++i)  // warm-up: every host key recorded
        upload(mesh.ssh_port(QStringLiteral("unit%1").arg(i)), image);

    const quint16 first = mesh.ssh_port(QStringLiteral("unit0"));
    // The whole mesh is already running here, but only unit0 receives data.
    const double single_rate =
        IMAGE_SIZE / single_unit_seconds(mesh, crc, [&] { upload(first, image); });

    std::vector<double> times;
    for (int round = 0; round < ROUNDS; ++round) {
        // Fresh for each round and atomic because several upload threads may raise it at once.
        std::atomic<int> failures{0};
        // The timed span runs from starting the first thread to joining the last, so a round lasts
        // as long as its slowest upload.
        times.push_back(seconds_of([&] {
            std::vector<std::thread> threads;
            for (int i = 0; i < UNITS_AT_ONCE; ++i) {
                const quint16 port = mesh.ssh_port(QStringLiteral("unit%1").arg(i));
                // The port is copied because the loop's variable ends with its iteration. The
                // image and the failure count are used by reference and outlive the threads, which
                // are joined before the timed block ends.
                threads.emplace_back([&, port] {
                    // An exception that left a thread's function would terminate the process, so
                    // it is reported and counted here and acted on after the join.
                    try {
                        upload(port, image);
                    } catch (const std::exception& e) {
                        say(QStringLiteral("  upload failed: ") + QString::fromLocal8Bit(e.what()));
                        ++failures;
                    }
                });
            }
            // Needed before the vector is destroyed: destroying a thread that is still joinable
            // terminates the program.
            for (std::thread& t : threads) t.join();
        }));
        if (failures > 0)
            throw std::runtime_error("uploads failed");
        // Checked outside the timed span, and for every unit, so a fast round with one damaged
        // image does not count.
        for (int i = 0; i < UNITS_AT_ONCE; ++i)
            require_intact(mesh, QStringLiteral("unit%1").arg(i), crc);
    }
    // Eight images are 512 MiB; a median of 2 s gives 256 MiB/s. Against 300 MiB/s for one unit
    // that is about 0.85, above the 0.80 target.
    const double aggregate = UNITS_AT_ONCE * IMAGE_SIZE / median(times);
    report.add({QStringLiteral("Upload, %1 units at once vs one unit").arg(UNITS_AT_ONCE),
                QStringLiteral("aggregate %1, one unit %2 (median of %3; every image intact)")
                    .arg(mib_per_s(aggregate), mib_per_s(single_rate))
                    .arg(ROUNDS),
                ratio_text(aggregate / single_rate), QStringLiteral(">= 0.80x"),
                aggregate / single_rate >= 0.8});
}

}  // namespace bench
