#include "upgrade.h"

#include "console.h"

#include "wizard/firmware_upload.h"
#include "wizard/global_vars.h"

#include <chrono>

namespace assistant {

std::atomic<int> upgrade_finished_num{0};
std::atomic<int> upgrade_fap{0};

wizard::UploadOutcome upgrade_sarn(const QString& device_ip, int qrx_port,
                                   std::atomic<wizard::UploadOutcome>* outcome) {
    console_line(QStringLiteral("update ip start : ") + device_ip);
    const wizard::GlobalVars& state = wizard::global_vars();
    const wizard::UploadResult result =
        wizard::upload_firmware({.ip = device_ip,
                                 .qrx_port = qrx_port,
                                 .user = state.user(),
                                 .password = state.password(),
                                 .firmware_path = state.gl_my_file_path()});
    if (!result.finished) {
        error_line(QStringLiteral("update ip failed : %1 : %2").arg(device_ip, result.error));
        wizard::record_upload_end(wizard::UploadOutcome::failed, outcome, [] {});
        return wizard::UploadOutcome::failed;
    }
    // What the unit says is not judged here: a reply that parses is a finished upload.
    console_line(QStringLiteral("dejson formal result:  ") + result.reply_text);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(result.elapsed);
    console_line(
        QStringLiteral("update ip finish : %1  time: %2s").arg(device_ip).arg(seconds.count()));
    const wizard::UploadOutcome ended =
        result.refused() ? wizard::UploadOutcome::refused : wizard::UploadOutcome::updated;
    wizard::record_upload_end(ended, outcome, [] { ++upgrade_finished_num; });
    return ended;
}

}  // namespace assistant
