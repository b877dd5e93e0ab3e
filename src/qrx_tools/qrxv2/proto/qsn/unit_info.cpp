/*
 * Screens discovery replies and turns the "result" object of one into a UnitInfo. is_usable_reply
 * tests that the needed keys are present, so it has to come first; from_result then checks the
 * types of the values and throws compat::JsonError for those it cannot take. A null "ip" or a
 * numeric model passes both steps and is kept as such, down to the text that console_form prints.
 */
#include "qrx_tools/qrxv2/proto/qsn/unit_info.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <climits>
#include <cmath>
#include <string>

namespace qrxv2 {

namespace {

// Has to stay equal to the initial value of UnitInfo::qrx_port.
constexpr int DEFAULT_QRX_PORT = 22;

// A missing key reads as an undefined value, which is not text either, so it throws as well.
QString text_field(const QJsonObject& result, const char* key) {
    const QJsonValue v = result.value(QLatin1String(key));
    if (!v.isString())
        throw compat::JsonError(std::string("discovery reply: \"") + key + "\" is not text");
    return v.toString();
}

// A reply's value as it stands: its text, or the JSON text of any other value.
QString as_it_stands(const QJsonObject& result, const char* key, bool& is_text) {
    const QJsonValue v = result.value(QLatin1String(key));
    is_text = v.isString();
    if (is_text)
        return v.toString();
    // QJsonDocument takes an array or an object, not a bare value, so the value is wrapped and the
    // brackets are cut off again: the number 7 becomes [7], then 7.
    const QByteArray wrapped = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

// QString::toInt would also take a sign or outer spaces; this test lets ASCII digits alone
// through, so "+22" and " 22" are refused.
bool is_decimal_text(const QString& s) {
    if (s.isEmpty())
        return false;
    for (const QChar c : s) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

int port_of(const QJsonValue& qrx_port) {
    const auto fail = [](const char* why) {
        return compat::JsonError(std::string("discovery reply: \"qrx_port\" ") + why);
    };
    if (!qrx_port.isArray())
        throw fail("is not an array");
    const QJsonArray ports = qrx_port.toArray();
    if (ports.isEmpty())
        throw fail("is an empty array");
    const QJsonValue first = ports.first();
    if (first.isDouble()) {
        const double whole = std::trunc(first.toDouble());  // the fractional part is dropped
        // The test has to come before the cast, because converting a double outside the range of
        // int is undefined.
        if (whole < INT_MIN || whole > INT_MAX)
            throw fail("holds a number out of range");
        return int(whole);
    }
    if (first.isString() && is_decimal_text(first.toString())) {
        bool ok = false;
        // Digits alone can still overflow int: "99999999999" leaves ok false.
        const int port = first.toString().toInt(&ok, 10);
        if (!ok)
            throw fail("holds a number out of range");
        return port;
    }
    throw fail("does not start with a number or decimal text");
}

QString quoted(const QString& text) {
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

}  // namespace

UnitInfo UnitInfo::from_result(const QJsonObject& result) {
    UnitInfo info;
    // Null and missing differ: null leaves info.ip absent, while a missing key is undefined, goes
    // on to text_field and throws.
    const QJsonValue ip = result.value(QLatin1String("ip"));
    if (!ip.isNull())
        info.ip = text_field(result, "ip");
    info.device_model = as_it_stands(result, "device_model", info.device_model_is_text);
    info.hardware_version = as_it_stands(result, "hardware_version", info.hardware_version_is_text);
    const QJsonValue port = result.value(QLatin1String("qrx_port"));
    // A null "qrx_port" is not undefined, so it reaches port_of and throws instead of giving the
    // default.
    info.qrx_port = port.isUndefined() ? DEFAULT_QRX_PORT : port_of(port);
    return info;
}

QString UnitInfo::console_form() const {
    // Concatenated, not formatted: a reply's texts may hold "%1" themselves.
    const QString sep = QStringLiteral(", ");
    // The quotes tell the text '7' from the number 7.
    const auto shown = [](const QString& value, bool is_text) {
        return is_text ? quoted(value) : value;
    };
    return QLatin1Char('[') + (ip ? quoted(*ip) : QStringLiteral("None")) + sep +
           shown(device_model, device_model_is_text) + sep +
           shown(hardware_version, hardware_version_is_text) + sep + QString::number(qrx_port) +
           QLatin1Char(']');
}

bool is_usable_reply(const QJsonObject& reply) {
    const QJsonValue code = reply.value(QLatin1String("error_code"));
    // The code has to be a JSON number: the text "0" fails, and so does a missing key.
    if (!code.isDouble() || code.toDouble() != 0)
        return false;
    const QJsonValue result = reply.value(QLatin1String("result"));
    if (!result.isObject())
        return false;
    const QJsonObject r = result.toObject();
    // Tests presence alone, so a key whose value is null counts as held.
    for (const char* key : {"ip", "device_model", "hardware_version", "role"}) {
        if (!r.contains(QLatin1String(key)))
            return false;
    }
    return true;
}

}  // namespace qrxv2
