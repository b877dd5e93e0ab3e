#include "wizard/firmware_upload.h"

#include "qrx_tools/qrxv2/application.h"
#include "qrx_tools/qrxv2/proto/compat/json_reader.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/qrx/constants.h"

#include <QJsonObject>
#include <variant>

namespace wizard {

namespace {

// Any JSON text, a bare number or string included, through the network reader (a key named
// twice in one object makes the reply malformed).
QJsonValue parse_reply(const std::optional<QString>& reply) {
    if (!reply)
        throw qrxv2::compat::JsonError("the unit sent no reply");
    const std::variant<QJsonValue, QString> value = qrxv2::compat::read_json(reply->toUtf8());
    if (const QString* why = std::get_if<QString>(&value)) {
        throw qrxv2::compat::JsonError("the unit's reply is " + why->toStdString() + ": " +
                                       reply->toStdString());
    }
    return std::get<QJsonValue>(value);
}

std::optional<qint64> error_code_of(const QJsonValue& reply) {
    // toObject() gives an empty object for a reply of another type, so a bare number or an array
    // ends up with no code.
    const QJsonValue code = reply.toObject().value(QStringLiteral("error_code"));
    if (!code.isDouble())
        return std::nullopt;
    return qint64(code.toDouble());
}

}  // namespace

UploadResult upload_firmware(const UploadRequest& request) {
    const auto started = std::chrono::steady_clock::now();
    UploadResult result;
    try {
        if (!request.image)
            throw qrxv2::compat::PreconditionError("an upload was asked without its image");
        qrxv2::QRXApplication session(request.ip, request.qrx_port, request.user, request.password,
                                      request.timeout_seconds, request.roster_check);
        if (request.progress)
            session.set_progress(request.progress);
        result.reply =
            parse_reply(session.request_from(qrxv2::qrx::OPCODE_FORCE_UPGRADE, request.image));
        result.reply_text = QString::fromUtf8(qrxv2::Application::json_text(result.reply));
        result.error_code = error_code_of(result.reply);
        session.close();
        result.finished = true;
    } catch (...) {
        result.failure = std::current_exception();
        result.failure_kind = qrxv2::error_kind_of(result.failure);
        result.error = qrxv2::error_message_of(result.failure);
    }
    result.elapsed = std::chrono::steady_clock::now() - started;
    return result;
}

}  // namespace wizard
