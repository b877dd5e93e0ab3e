// A whole mesh update over a slower link: eight satellites at once, then the main unit, each
// through a relay that adds a fixed round-trip delay, against the limit the protocol sets there
// (every 8156-byte chunk waits for its acknowledgement: one chunk per round trip). The measured
// time includes every session's set-up (TCP, SSH, association, token) and the unit's reply.
#include "benchmarks.h"
#include "delay_relay.h"
#include "measure.h"
#include "round_trip_transport.h"
#include "simulated_mesh.h"

#include "qrx_tools/qrxv2/proto/qrx/client.h"
#include "qrx_tools/qrxv2/proto/qrx/constants.h"

#include "support/qrx_env.h"
#include "support/qrx_files.h"
#include "support/temp_dir.h"
#include "wizard/firmware_upload.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bench {

namespace {

constexpr int SATELLITES = 8;
constexpr qint64 IMAGE_SIZE = qint64(4) << 20;
constexpr qint64 CHUNK = 8156;
constexpr double TARGET = 1.1;

void upload_through(const DelayRelay& relay, const QString& image) {
    wizard::UploadRequest request;
    request.ip = LOOPBACK;
    request.qrx_port = relay.port();
    request.user = owner_user();
    request.password = OWNER_PASSWORD;
    request.firmware_path = image;
    const wizard::UploadResult result = wizard::upload_firmware(request);
    if (!result.finished || result.refused())
        throw std::runtime_error("upload failed: " +
                                 (result.error + result.reply_text).toStdString());
}

// One upload through the relay on a watched transport: how long its round trips took, beyond
// the delay itself.
QString round_trip_account(const DelayRelay& relay, const QString& image, double delay_s) {
    std::unique_ptr<RoundTripTransport> watched;
    const double ssh_seconds = seconds_of([&] {
        watched = std::make_unique<RoundTripTransport>(
            qrxv2::QRXEndpoint{LOOPBACK, relay.port(), 30, owner_user(), OWNER_PASSWORD});
    });
    const RoundTripTransport& transport = *watched;
    qrxv2::QRXClient client(LOOPBACK, relay.port(), 30);
    client.use_transport(std::move(watched));
    const double session_seconds = seconds_of([&] {
        client.assoc();
        client.request_token();
    });
    const double upload_seconds =
        seconds_of([&] { client.request(qrxv2::qrx::OPCODE_FORCE_UPGRADE, std::nullopt, image); });
    client.close();
    std::vector<double> extra;
    for (double t : transport.round_trips()) extra.push_back((t - delay_s) * 1000);
    std::sort(extra.begin(), extra.end());
    return QStringLiteral(
               "SSH set-up %5 s, association and token %6 s, upload %7 s; %1 round "
               "trips, beyond the delay: median %2 ms, 90th percentile %3 ms, longest %4 ms")
        .arg(extra.size())
        .arg(median(extra), 0, 'f', 3)
        .arg(extra[extra.size() * 9 / 10], 0, 'f', 3)
        .arg(extra.back(), 0, 'f', 3)
        .arg(ssh_seconds, 0, 'f', 3)
        .arg(session_seconds, 0, 'f', 3)
        .arg(upload_seconds, 0, 'f', 3);
}

}  // namespace

void mesh_update_over_delay(Report& report) {
    test::PrivateHome home;  // a fresh known-hosts store
    test::TempDir dir;
    const QString image = dir.file(QStringLiteral("image.bin"));
    if (!test::write_pattern_file(image, IMAGE_SIZE))
        throw std::runtime_error("cannot write the image");
    const uint32_t crc = test::zlib_file_crc(image);
    const qint64 chunks = (IMAGE_SIZE + CHUNK - 1) / CHUNK;

    SimulatedMesh mesh(SATELLITES + 1);
    say(QStringLiteral("Update of a main unit and %1 satellites, %2 MiB image, through a relay "
                       "adding a round-trip delay, against one chunk per round trip")
            .arg(SATELLITES)
            .arg(IMAGE_SIZE >> 20));
    // First without any delay: what the machine itself spends on the same round trips and
    // set-ups (through the same relay), which no protocol limit accounts for.
    double own_cost = 0;
    for (const int delay_ms : {0, 1, 5}) {
        const auto delay = std::chrono::microseconds(delay_ms * 1000);
        std::vector<std::unique_ptr<DelayRelay>> relays;
        for (int i = 0; i <= SATELLITES; ++i)
            relays.push_back(std::make_unique<DelayRelay>(
                mesh.ssh_port(QStringLiteral("unit%1").arg(i)), delay));

        double main_unit_seconds = 0;
        const double seconds = seconds_of([&] {
            {
                std::vector<std::jthread> satellites;
                for (int i = 1; i <= SATELLITES; ++i)
                    satellites.emplace_back([&, i] { upload_through(*relays[size_t(i)], image); });
            }
            // The main unit, once every satellite has finished.
            main_unit_seconds = seconds_of([&] { upload_through(*relays[0], image); });
        });
        for (int i = 0; i <= SATELLITES; ++i) {
            if (!mesh.holds_intact(QStringLiteral("unit%1").arg(i), IMAGE_SIZE, crc))
                throw std::runtime_error("a unit does not hold the image intact");
        }
        if (delay_ms == 0) {
            own_cost = seconds;
            say(QStringLiteral("  no delay: %1 s (satellites %2 s, main unit %3 s)")
                    .arg(seconds, 0, 'f', 3)
                    .arg(seconds - main_unit_seconds, 0, 'f', 3)
                    .arg(main_unit_seconds, 0, 'f', 3));
            report.note(QStringLiteral("Mesh update through the relay without delay (the machine's "
                                       "own cost of the same round trips and set-ups): %1 s")
                            .arg(seconds, 0, 'f', 3));
            continue;
        }
        // Two phases (the satellites together, then the main unit), each one chunk per round trip.
        const double limit = 2.0 * double(chunks) * (double(delay_ms) / 1000.0);
        const double ratio = seconds / limit;
        say(QStringLiteral("  %1 ms: %2 s (satellites %3 s, main unit %4 s), limit %5 s (%6 chunks "
                           "per unit), %7x")
                .arg(delay_ms)
                .arg(seconds, 0, 'f', 3)
                .arg(seconds - main_unit_seconds, 0, 'f', 3)
                .arg(main_unit_seconds, 0, 'f', 3)
                .arg(limit, 0, 'f', 3)
                .arg(chunks)
                .arg(ratio, 0, 'f', 3));
        const QString account = round_trip_account(*relays[0], image, delay_ms / 1000.0);
        say(QStringLiteral("  one upload alone at %1 ms: ").arg(delay_ms) + account);
        report.note(QStringLiteral(
                        "Mesh update at %1 ms: satellites %2 s, main unit %3 s; the limit plus the "
                        "machine's own cost (no delay) %5 s, %6x of it; one upload alone: %4")
                        .arg(delay_ms)
                        .arg(seconds - main_unit_seconds, 0, 'f', 3)
                        .arg(main_unit_seconds, 0, 'f', 3)
                        .arg(account)
                        .arg(limit + own_cost, 0, 'f', 3)
                        .arg(seconds / (limit + own_cost), 0, 'f', 3));
        report.add({QStringLiteral("Mesh update (8 satellites, then the main unit), %1 ms round "
                                   "trip, vs one chunk per round trip")
                        .arg(delay_ms),
                    QStringLiteral("%1 s vs %2 s").arg(seconds, 0, 'f', 3).arg(limit, 0, 'f', 3),
                    ratio_text(ratio), QStringLiteral("<= %1x").arg(TARGET), ratio <= TARGET});
    }
}

}  // namespace bench
