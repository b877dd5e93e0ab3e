// Building a UnitInfo from discovery reply text, as the login step and the scan do: JSON text,
// the usable-reply rule, then the one building rule and the console form.
#include "fuzz_support.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/qsn/unit_info.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

SARN_FUZZ_TARGET(unit_info) {
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return 0;
    const QJsonObject reply = document.object();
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
