// One measured scan of the command-line updater while a neighbour floods it: the flooder takes
// the updater's query on the discovery port and answers, for SECONDS, with as many replies as
// loopback carries, each from its own address (so that they pass the sender check) and each made
// distinct by a counter. KIND "malformed": a reply that names keys twice around an unterminated
// array, nested once (the text that made Qt's JSON reader lose memory on every parse); KIND
// "valid": a satellite's well-formed reply of about the same length. Prints the updater's peak
// resident size (the kernel's account, at its end), the replies sent and what the updater's
// report says it took, as one JSON object on standard output; the judging is left to the
// scan-flood benchmark, which runs this program.
//   sarn-bench-scan-flood-run UPDATER KIND SECONDS
// Runs in a private network namespace (the updater asks on 255.255.255.255:20002).
#include "measured_process.h"

#include "qrx_tools/qrxv2/proto/compat/udp_socket.h"
#include "qrx_tools/qrxv2/proto/qsn/packet.h"
#include "support/qrx_env.h"
#include "support/qsn_peer.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

constexpr quint16 DISCOVERY_PORT = 20002;
constexpr double QUERY_WAIT_SECONDS = 30;  // the updater's start, on a busy machine
constexpr double END_WAIT_SECONDS = 60;    // its end after the flood: a bound against hangs only

QByteArray reply_text(bool malformed, quint64 n) {
    const QByteArray counter = QByteArray::number(n);
    if (malformed) {
        return R"({"error_code": 0,"result":{"ip":")" + counter +
               R"(","device_model": [{"error_code": 0,"result":{"ip":"","device_model": [],)"
               R"("hardware_version":5 ,"role":"","qrx_port":[4444444440],"hardware_version":5 ,)"
               R"("role":"","qrx_port":[4444444440]}})";
    }
    return R"({"error_code": 0, "result": {"ip": "127.0.0.1", "device_model": "K7", )"
           R"("hardware_version": "1.0", "role": "slave", "qrx_port": [22], "serial": ")" +
           counter + R"("}})";
}

QJsonObject measured_scan(const QString& updater, bool malformed, double seconds) {
    test::PrivateHome home;  // a fresh host-key store, inherited by the updater
    test::TempDir dir;
    qrxv2::compat::UdpSocket flooder;
    flooder.set_reuse_address(true);
    flooder.bind(QStringLiteral("0.0.0.0"), DISCOVERY_PORT);  // broadcasts reach a wildcard socket
    flooder.set_receive_timeout(QUERY_WAIT_SECONDS);

    const QString report_file = dir.file(QStringLiteral("report.json"));
    const QString log = dir.file(QStringLiteral("updater.log"));
    bench::MeasuredProcess scan(
        updater,
        {QStringLiteral("scan"), QStringLiteral("--json"), QStringLiteral("--output"), report_file},
        log);
    scan.feed_and_close({});
    char query[qrxv2::QSNPacket::MAX_PACKET_SIZE];
    const qrxv2::compat::ReceivedDatagram from = flooder.receive_from(query, sizeof query);

    quint64 sent = 0;
    QElapsedTimer clock;
    clock.start();
    const qint64 flood_ns = qint64(seconds * 1e9);
    while (clock.nsecsElapsed() < flood_ns) {
        const QByteArray d = test::QsnPeer::datagram(reply_text(malformed, sent));
        flooder.send_to(d.constData(), d.size(), from.host, from.port);
        ++sent;
    }
    const bench::ProcessEnd end = scan.wait(END_WAIT_SECONDS);
    // 0: units found; 4: none answered (every reply of the malformed flood is skipped).
    if (end.exit_code != 0 && end.exit_code != 4) {
        QFile f(log);
        f.open(QIODevice::ReadOnly);
        throw std::runtime_error(
            "the scan ended with " + std::to_string(end.exit_code) +
            (end.exit_code < 0 ? " (signal " + std::to_string(end.signal) + ")" : std::string()) +
            "; its output:\n" + f.readAll().toStdString());
    }

    QFile file(report_file);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("the scan wrote no report");
    const QJsonObject report = QJsonDocument::fromJson(file.readAll()).object();
    qint64 skipped = 0;
    QString reason;
    const QJsonArray skips = report.value(QStringLiteral("discovery"))
                                 .toObject()
                                 .value(QStringLiteral("skipped_datagrams"))
                                 .toArray();
    for (const QJsonValue& s : skips) {
        skipped += qint64(s.toObject().value(QStringLiteral("count")).toDouble());
        reason = s.toObject().value(QStringLiteral("reason")).toString();
    }
    return QJsonObject{{"peak_rss", double(end.peak_rss)},
                       {"sent", double(sent)},
                       {"units", report.value(QStringLiteral("units")).toArray().size()},
                       {"skipped", double(skipped)},
                       {"reason", reason},
                       {"flood_seconds", seconds}};
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    bool number = args.size() == 4;
    const double seconds = number ? args.at(3).toDouble(&number) : 0;
    const QString kind = args.value(2);
    if (!number || seconds <= 0 ||
        (kind != QLatin1String("malformed") && kind != QLatin1String("valid"))) {
        std::fprintf(stderr, "usage: sarn-bench-scan-flood-run UPDATER malformed|valid SECONDS\n");
        return 2;
    }
    try {
        const QJsonObject figures =
            measured_scan(args.at(1), kind == QLatin1String("malformed"), seconds);
        std::printf("%s\n", QJsonDocument(figures).toJson(QJsonDocument::Compact).constData());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
