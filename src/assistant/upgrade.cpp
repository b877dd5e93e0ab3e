#include "upgrade.h"

#include "console.h"
#include "global_vars.h"

#include "qrx_tools/qrxv2/application.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/qrx/constants.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <chrono>
#include <optional>

namespace assistant {

std::atomic<int> upgrade_finished_num{0};
std::atomic<int> upgrade_fap{0};

namespace {

constexpr double UPLOAD_TIMEOUT_SECONDS = 30;

// Any JSON text, a bare number or string included (Qt's document reader takes only objects and
// arrays, so the text is read as the one element of an array).
QJsonValue parse_reply(const std::optional<QString>& reply) {
    if (!reply)
        throw qrxv2::compat::JsonError("the unit sent no reply");
    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray("[") + reply->toUtf8() + QByteArray("]"), &error);
    if (error.error != QJsonParseError::NoError || document.array().size() != 1)
        throw qrxv2::compat::JsonError("the unit's reply is not JSON: " + reply->toStdString());
    return document.array().first();
}

}  // namespace

bool upgrade_sarn(const QString& device_ip, int qrx_port) {
    const auto started = std::chrono::steady_clock::now();
    console_line(QStringLiteral("update ip start : ") + device_ip);
    try {
        const GlobalVars& state = global_vars();
        const QString user = state.user();
        const QString password = state.password();
        const QString firmware_path = state.gl_my_file_path();

        qrxv2::QRXApplication session(device_ip, qrx_port, user, password, UPLOAD_TIMEOUT_SECONDS);
        const QJsonValue reply = parse_reply(
            session.request(qrxv2::qrx::OPCODE_FORCE_UPGRADE, std::nullopt, firmware_path));
        // What the unit says is not judged: a reply that parses is a finished upload.
        console_line(QStringLiteral("dejson formal result:  ") +
                     QString::fromUtf8(qrxv2::Application::json_text(reply)));
        session.close();

        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - started);
        console_line(
            QStringLiteral("update ip finish : %1  time: %2s").arg(device_ip).arg(seconds.count()));
        ++upgrade_finished_num;
        return true;
    } catch (const std::exception& e) {
        error_line(QStringLiteral("update ip failed : %1 : %2")
                       .arg(device_ip, QString::fromUtf8(e.what())));
    } catch (...) {
        error_line(QStringLiteral("update ip failed : %1 : unknown error").arg(device_ip));
    }
    return false;
}

}  // namespace assistant
