#include "qrx_tools/qrxv2/proto/qsn/transaction.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/error/errors.h"
#include "qrx_tools/qrxv2/proto/qsn/client.h"
#include "qrx_tools/qrxv2/proto/qsn/unit_info.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

namespace qrxv2 {

namespace {

QJsonObject parse_reply(const std::optional<QByteArray>& raw) {
    if (!raw)
        throw compat::JsonError("the discovery reply went to a file: there is no text to read");
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(*raw, &error);
    if (error.error != QJsonParseError::NoError) {
        throw compat::JsonError("discovery reply is not JSON: " +
                                error.errorString().toStdString());
    }
    if (!doc.isObject())
        throw compat::JsonError("discovery reply is not a JSON object");
    return doc.object();
}

bool error_code_is_zero(const QJsonObject& reply) {
    const QJsonValue code = reply.value(QLatin1String("error_code"));
    return code.isDouble() && code.toDouble() == 0;
}

QString owner_of(const QJsonObject& result) {
    const QJsonValue owner = result.value(QLatin1String("owner"));
    if (owner.isUndefined())
        throw compat::LookupError("the main unit's reply has no \"owner\"");
    if (!owner.isString())
        throw compat::JsonError("the main unit's \"owner\" is not text");
    return owner.toString();
}

bool is_supported(const QJsonObject& result, DiscoveryRecord& record) {
    const QJsonValue model = result.value(QLatin1String("device_model"));
    const QJsonValue hw = result.value(QLatin1String("hardware_version"));
    return model.isString() && model.toString() == record.device_model() && hw.isString() &&
           record.hardware_version().contains(hw.toString());
}

}  // namespace

QSNTransaction::QSNTransaction(QSNClient& client, uint32_t opcode, int findall)
    : Transaction(opcode), client_(client), findall_(findall) {}

void QSNTransaction::prepare_request(QSNPacket& pkt) {
    prepare_payload(pkt, 0, insize());
    pkt.hdr().setfield("opcode", opcode());
    pkt.hdr().setfield("payload_size", insize());
    pkt.prepare_checksum();
}

std::optional<QByteArray> QSNTransaction::send(const std::optional<QByteArray>& inbytes,
                                               const std::optional<QString>& infile) {
    QSNPacket pkt;
    open_input(inbytes, infile);
    if (insize() > pkt.payload_capacity()) {
        finalize_input();  // a refused request keeps nothing open
        throw QSNSizeError(QStringLiteral("Sending"), insize());
    }
    prepare_request(pkt);
    client_.send(pkt);
    start_run();
    return finalize_input();
}

void QSNTransaction::start_run() {
    const auto limit = std::chrono::duration<double>(client_.run_limit());
    run_ends_ = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
}

double QSNTransaction::time_left() {
    if (!run_ends_)
        start_run();
    const double left =
        std::chrono::duration<double>(*run_ends_ - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
        throw compat::TimeoutError("the discovery run reached its limit of " +
                                   QString::number(client_.run_limit()).toStdString() + " s");
    }
    return left;
}

std::optional<QByteArray> QSNTransaction::receive_payload(const std::optional<QString>& outfile) {
    QSNPacket pkt;
    const double left = time_left();
    open_output(outfile);
    try {
        client_.recv(pkt, left);
        dump_payload(pkt, 0, pkt.payload_size());
    } catch (...) {
        finalize_output();  // so that a later receive on this transaction can open its own
        throw;
    }
    return finalize_output();
}

std::optional<QByteArray> QSNTransaction::recv(const std::optional<QString>& outfile) {
    if (findall_ == 0)
        return find_master(outfile);
    collect(outfile);
}

std::optional<QByteArray> QSNTransaction::sendrecv(const std::optional<QByteArray>& inbytes,
                                                   const std::optional<QString>& infile,
                                                   const std::optional<QString>& outfile) {
    send(inbytes, infile);
    return recv(outfile);
}

std::optional<QByteArray> QSNTransaction::find_master(const std::optional<QString>& outfile) {
    DiscoveryRecord& record = client_.record();
    for (;;) {
        const std::optional<QByteArray> raw = receive_payload(outfile);
        const QJsonObject reply = parse_reply(raw);
        // Satellites, failures and incomplete replies are skipped without a trace; a "result"
        // that is not an object cannot be read at all.
        if (!error_code_is_zero(reply) || !reply.contains(QLatin1String("result")))
            continue;
        if (!reply.value(QLatin1String("result")).isObject()) {
            throw compat::JsonError("the \"result\" of a discovery reply is not a JSON object");
        }
        if (!is_usable_reply(reply))
            continue;
        const QJsonObject result = reply.value(QLatin1String("result")).toObject();
        if (result.value(QLatin1String("role")).toString() != qsn::ROLE_MAIN_UNIT)
            continue;
        if (is_supported(result, record)) {
            record.set_owner(owner_of(result));
            return raw;
        }
        // A main unit of another model or hardware version: the fallback while the search for
        // a supported one goes on.
        record.set_fap_info(UnitInfo::from_result(result));
        record.set_owner(owner_of(result));
    }
}

void QSNTransaction::collect(const std::optional<QString>& outfile) {
    DiscoveryRecord& record = client_.record();
    for (;;) {
        // No parsing: whatever passes the packet checks is kept, byte for byte.
        const std::optional<QByteArray> raw = receive_payload(outfile);
        if (raw)
            record.append_scan_result(*raw);
    }
}

}  // namespace qrxv2
