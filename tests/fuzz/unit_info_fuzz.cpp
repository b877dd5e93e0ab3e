// Building a UnitInfo from discovery reply text, as the login step and the scan do: the network
// JSON reader, the usable-reply rule, then the one building rule and the console form.
#include "fuzz_support.h"

#include "qrx_tools/qrxv2/proto/compat/json_reader.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/qsn/unit_info.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <variant>

SARN_FUZZ_TARGET(unit_info) {
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::variant<QJsonValue, QString> document = qrxv2::compat::read_json(text);
    if (const QString* why = std::get_if<QString>(&document)) {
        SARN_FUZZ_CHECK(!why->isEmpty());  // a refusal always says why
        return 0;
    }
    // What the reader accepts, Qt's writer writes back and the reader reads again to the same
    // value.
    const QJsonValue value = std::get<QJsonValue>(document);
    if (value.isObject() || value.isArray()) {
        const QByteArray again = value.isObject() ? QJsonDocument(value.toObject()).toJson()
                                                  : QJsonDocument(value.toArray()).toJson();
        const std::variant<QJsonValue, QString> reread = qrxv2::compat::read_json(again);
        SARN_FUZZ_CHECK(std::holds_alternative<QJsonValue>(reread));
        SARN_FUZZ_CHECK(std::get<QJsonValue>(reread) == value);
    }
    if (!value.isObject())
        return 0;
    const QJsonObject reply = value.toObject();
    if (!qrxv2::is_usable_reply(reply))
        return 0;
    const QJsonObject result = reply.value(QStringLiteral("result")).toObject();

    std::optional<qrxv2::UnitInfo> info;
    try {
        info = qrxv2::UnitInfo::from_result(result);
    } catch (const qrxv2::compat::JsonError&) {
        return 0;  // the rule refuses this reply, in its own words
    } catch (const std::exception& e) {
        fuzz::invariant_broken(std::string("building a UnitInfo failed untyped: ") + e.what());
    }
    // The same reply always gives the same unit; no "qrx_port" means port 22.
    SARN_FUZZ_CHECK(*info == qrxv2::UnitInfo::from_result(result));
    if (!result.contains(QStringLiteral("qrx_port")))
        SARN_FUZZ_CHECK(info->qrx_port == 22);
    // A text is taken as it is; any other value as it stands, and then never equals a text.
    const QJsonValue model = result.value(QStringLiteral("device_model"));
    SARN_FUZZ_CHECK(info->device_model_is_text == model.isString());
    if (model.isString())
        SARN_FUZZ_CHECK(info->device_model == model.toString());
    const QString line = info->console_form();
    SARN_FUZZ_CHECK(line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']')));
    return 0;
}
