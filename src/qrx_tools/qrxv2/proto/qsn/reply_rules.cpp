#include "qrx_tools/qrxv2/proto/qsn/reply_rules.h"

#include "qrx_tools/qrxv2/application.h"
#include "qrx_tools/qrxv2/proto/compat/json_reader.h"

#include <QJsonValue>

namespace qrxv2 {

namespace {
constexpr int MAX_PORT = 65535;
}  // namespace

std::variant<UsableReply, QString> judge_reply(const QByteArray& payload,
                                               const LocalNetworks& networks) {
    try {
        Application::decode_utf8(payload);
    } catch (const std::exception&) {
        return QStringLiteral("the payload is not UTF-8 text");
    }
    // A key named twice in one object is refused here, with the rest of malformed JSON.
    const std::variant<QJsonValue, QString> doc = compat::read_json(payload);
    if (const QString* why = std::get_if<QString>(&doc))
        return QStringLiteral("the payload is ") + *why;
    if (!std::get<QJsonValue>(doc).isObject())
        return QStringLiteral("the payload is not a JSON object");
    const QJsonObject reply = std::get<QJsonValue>(doc).toObject();
    if (!is_usable_reply(reply)) {
        return QStringLiteral(
            "not a discovery reply: it needs \"error_code\" 0 and a \"result\" "
            "with \"ip\", \"device_model\", \"hardware_version\" and \"role\"");
    }
    const QJsonObject result = reply.value(QLatin1String("result")).toObject();
    const QJsonValue ip = result.value(QLatin1String("ip"));
    if (!ip.isString() || !parse_dotted_ipv4(ip.toString()))
        return QStringLiteral("its \"ip\" is not an IPv4 address in dotted form");
    if (!networks.is_on_connected_network(ip.toString())) {
        return QStringLiteral("its \"ip\" %1 is not on a network of this computer")
            .arg(ip.toString());
    }
    UsableReply usable;
    try {
        usable.info = UnitInfo::from_result(result);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    if (result.contains(QLatin1String("qrx_port")) &&
        (usable.info.qrx_port < 1 || usable.info.qrx_port > MAX_PORT)) {
        return QStringLiteral("its \"qrx_port\" %1 is not a port from 1 to %2")
            .arg(usable.info.qrx_port)
            .arg(MAX_PORT);
    }
    usable.result = result;
    usable.role = result.value(QLatin1String("role")).toString();
    return usable;
}

}  // namespace qrxv2
