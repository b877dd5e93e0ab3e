// The discovery receive checks and both receive modes, over real UDP on loopback: a peer takes
// the client's query and answers with the fuzzer's datagrams (raw, or its payloads wrapped into
// well-formed packets), all queued before the client reads, so the run ends once they are read.
// Find-master mode may return only a supported main unit's reply; collect mode keeps distinct
// payloads only, and no malformed datagram ends a run early.
#include "fuzz_support.h"

#include "qrx_tools/qrxv2/proto/compat/json_reader.h"
#include "qrx_tools/qrxv2/proto/compat/udp_socket.h"
#include "qrx_tools/qrxv2/proto/qsn/client.h"
#include "qrx_tools/qrxv2/proto/qsn/discovery_record.h"
#include "qrx_tools/qrxv2/proto/qsn/packet.h"
#include "qrx_tools/qrxv2/proto/qsn/transaction.h"
#include "qrx_tools/qrxv2/proto/qsn/unit_info.h"

#include <QJsonObject>
#include <QList>
#include <algorithm>
#include <variant>

namespace {

constexpr int MAX_DATAGRAMS = 8;
constexpr int LONGEST_DATAGRAM = 1200;  // beyond the 1024-byte buffer, to reach the cut
// The peer's own wait for the query.
constexpr double TIMEOUT_SECONDS = 30;
// Everything is queued on loopback before the client reads: a run may end as soon as the queue
// is read (a silence of a microsecond is in effect none), and one query is enough.
constexpr double SILENCE_SECONDS = 1e-6;
const QString LOOPBACK = QStringLiteral("127.0.0.1");

// One peer socket for the whole run: a fresh one per input would only cost time.
qrxv2::compat::UdpSocket& peer() {
    static qrxv2::compat::UdpSocket socket;
    static const bool bound = [] {
        socket.set_receive_timeout(TIMEOUT_SECONDS);
        socket.bind(LOOPBACK, 0);
        return true;
    }();
    (void)bound;
    return socket;
}

QByteArray wrapped(const QByteArray& payload) {
    qrxv2::QSNPacket pkt;
    const qint64 n = std::min<qint64>(payload.size(), pkt.payload_capacity());
    std::copy_n(payload.constData(), n, pkt.payload().data());
    pkt.hdr().setfield("payload_size", uint32_t(n));
    pkt.prepare_checksum();
    return QByteArray(reinterpret_cast<const char*>(pkt.buf()), int(pkt.size()));
}

void check_found_main_unit(const QByteArray& raw, const qrxv2::MemoryDiscoveryRecord& record) {
    const std::variant<QJsonValue, QString> value = qrxv2::compat::read_json(raw);
    SARN_FUZZ_CHECK(std::holds_alternative<QJsonValue>(value));
    const QJsonObject reply = std::get<QJsonValue>(value).toObject();
    SARN_FUZZ_CHECK(qrxv2::is_usable_reply(reply));
    const QJsonObject result = reply.value(QStringLiteral("result")).toObject();
    SARN_FUZZ_CHECK(result.value(QStringLiteral("role")).toString() == QStringLiteral("master"));
    SARN_FUZZ_CHECK(result.value(QStringLiteral("device_model")).toString() ==
                    record.device_model());
    SARN_FUZZ_CHECK(record.hardware_version().contains(
        result.value(QStringLiteral("hardware_version")).toString()));
    SARN_FUZZ_CHECK(record.owner == result.value(QStringLiteral("owner")).toString());
}

}  // namespace

SARN_FUZZ_TARGET(qsn_receive) {
    fuzz::InputReader in(data, size);
    const uint8_t options = in.take_byte();
    const bool collect = options & 1;
    const bool wrap = options & 2;
    QList<QByteArray> datagrams;
    while (!in.empty() && datagrams.size() < MAX_DATAGRAMS) {
        const QByteArray bytes = in.take(in.take_u16() % (LONGEST_DATAGRAM + 1));
        datagrams.append(wrap ? wrapped(bytes) : bytes);
    }

    qrxv2::MemoryDiscoveryRecord record;
    qrxv2::QSNClient client(LOOPBACK, peer().local_port(), SILENCE_SECONDS, &record);
    client.set_query_rounds(1);
    qrxv2::QSNTransaction transaction(client, 1, collect ? 1 : 0);
    transaction.send(QByteArray("[]"));
    char query[qrxv2::QSNPacket::MAX_PACKET_SIZE];
    const qrxv2::compat::ReceivedDatagram from = peer().receive_from(query, sizeof query);
    for (const QByteArray& d : datagrams)
        peer().send_to(d.constData(), d.size(), from.host, from.port);

    std::optional<QByteArray> found;
    const auto failure = fuzz::run_guarded([&] { found = transaction.recv(); });
    if (collect) {
        SARN_FUZZ_CHECK(failure.has_value());  // collect mode only ever ends with an error
        SARN_FUZZ_CHECK(record.scan_result_arr.size() <= datagrams.size());
        for (int i = 0; i < record.scan_result_arr.size(); ++i) {
            SARN_FUZZ_CHECK(record.scan_result_arr.indexOf(record.scan_result_arr[i]) == i);
        }
    } else if (!failure) {
        SARN_FUZZ_CHECK(found.has_value());
        check_found_main_unit(*found, record);
    }
    client.close();
    return 0;
}
