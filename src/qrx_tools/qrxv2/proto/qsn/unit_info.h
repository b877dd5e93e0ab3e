#pragma once
// One discovered unit, built from a discovery reply by the one rule every caller shares.
#include <QJsonObject>
#include <QString>
#include <optional>

namespace qrxv2 {

struct UnitInfo {
    std::optional<QString> ip;  // absent when the reply gives JSON null
    QString device_model;
    QString hardware_version;
    int qrx_port = 22;
    // A model or hardware version that the reply gives as another JSON value (a number, say) is
    // kept as it stands, in its JSON text, and never equals a text.
    bool device_model_is_text = true;
    bool hardware_version_is_text = true;

    bool operator==(const UnitInfo&) const = default;

    // `result` is the reply's "result" object; the caller has checked that it holds "ip",
    // "device_model", "hardware_version" and "role", which are taken as they stand. "qrx_port" is
    // an array whose first element is a number (fraction dropped) or decimal text; absent means
    // 22. Any other form, or an "ip" that is neither text nor null, throws compat::JsonError.
    static UnitInfo from_result(const QJsonObject& result);

    // ['10.0.0.2', 'K7', '1.0', 22]; a value that is not text is printed without quotes.
    QString console_form() const;
};

// True when the reply object has "error_code" 0 and a "result" object holding "ip",
// "device_model", "hardware_version" and "role" (tested in that order).
bool is_usable_reply(const QJsonObject& reply);

}  // namespace qrxv2
