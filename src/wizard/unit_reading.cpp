/*
 * Turns raw discovery replies into units through a shared JSON parser, with two attitudes to bad
 * input: read_reply swallows it, while main_unit_of throws for text that is no JSON object.
 */
#include "wizard/unit_reading.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/qsn/packet.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace wizard {

namespace {

const QString RESULT = QStringLiteral("result");
const QString ROLE = QStringLiteral("role");

// Valid JSON with an array at the top is rejected just like a syntax error.
std::optional<QJsonObject> json_object(const QByteArray& text) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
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
