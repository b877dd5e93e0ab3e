#include "wizard/unit_reading.h"

#include "qrx_tools/qrxv2/proto/compat/json_reader.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/qsn/packet.h"

#include <QJsonObject>
#include <variant>

namespace wizard {

namespace {

const QString RESULT = QStringLiteral("result");
const QString ROLE = QStringLiteral("role");

// Through the network reader: a stored reply is a unit's text, and one that names a key twice
// is no JSON object here either.
std::optional<QJsonObject> json_object(const QByteArray& text) {
    const std::variant<QJsonValue, QString> value = qrxv2::compat::read_json(text);
    const QJsonValue* read = std::get_if<QJsonValue>(&value);
    if (!read || !read->isObject())
        return std::nullopt;
    return read->toObject();
}

}  // namespace

std::optional<DiscoveredUnit> read_reply(const QByteArray& raw) {
    const std::optional<QJsonObject> reply = json_object(raw);
    if (!reply || !qrxv2::is_usable_reply(*reply))
        return std::nullopt;
    const QJsonObject result = reply->value(RESULT).toObject();
    try {
        return DiscoveredUnit{qrxv2::UnitInfo::from_result(result), result.value(ROLE).toString()};
    } catch (const qrxv2::compat::JsonError&) {
        return std::nullopt;
    }
}

std::optional<qrxv2::UnitInfo> main_unit_of(const std::optional<QString>& reply) {
    // An absent reply becomes empty text, which does not parse, so it ends in the throw below.
    const std::optional<QJsonObject> object = json_object(reply.value_or(QString()).toUtf8());
    if (!object)
        throw qrxv2::compat::JsonError("discovery reply is not a JSON object");
    if (!qrxv2::is_usable_reply(*object))
        return std::nullopt;
    const QJsonObject result = object->value(RESULT).toObject();
    // Converted before the role is checked, so a conversion error passes to the caller even when
    // the reply names another role.
    qrxv2::UnitInfo unit = qrxv2::UnitInfo::from_result(result);
    if (result.value(ROLE).toString() != qrxv2::qsn::ROLE_MAIN_UNIT)
        return std::nullopt;
    return unit;
}

}  // namespace wizard
