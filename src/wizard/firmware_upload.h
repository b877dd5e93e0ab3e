#pragma once
// The firmware upload of one unit: a management session of its own, one request that pushes the
// whole image (opcode 0xC407), and the unit's JSON reply. Prints nothing: the caller reports.
#include "qrx_tools/qrxv2/proto/common/transaction.h"
#include "qrx_tools/qrxv2/proto/error/error_kind.h"
#include "qrx_tools/qrxv2/proto/qrx/transport.h"
#include "qrx_tools/qrxv2/proto/qsn/unit_info.h"

#include <QJsonValue>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wizard {

inline constexpr double UPLOAD_TIMEOUT_SECONDS = 30;

struct UploadResult {
    // The unit answered with JSON: the upload finished, whatever the answer says.
    bool finished = false;
    QJsonValue reply;
    // The reply written out as JSON text (", " and ": " separators).
    QString reply_text;
    // The reply's "error_code" when it is an object holding a number; non-zero: refused.
    std::optional<qint64> error_code;
    // Why it did not finish (null when it did): the error, its kind and its text.
    std::exception_ptr failure;
    qrxv2::ErrorKind failure_kind = qrxv2::ErrorKind::internal;
    QString error;
    std::chrono::steady_clock::duration elapsed{};

    bool refused() const { return finished && error_code.value_or(0) != 0; }
};

struct UploadRequest {
    QString ip;
    int qrx_port = 22;
    QString user;
    QString password;
    // The run's image (RunImage), read through the handle it holds: never by its path again.
    std::shared_ptr<const qrxv2::InputSource> image;
    double timeout_seconds = UPLOAD_TIMEOUT_SECONDS;
    // The account whose roster the unit's host key must be in before the password goes out
    // (the run sets the role); an empty owner: the address's pinned key alone.
    qrxv2::RosterCheck roster_check;
    // Told the image's bytes the unit holds after every acknowledged chunk (optional).
    std::function<void(qint64 sent, qint64 total)> progress = nullptr;
};

UploadResult upload_firmware(const UploadRequest& request);

}  // namespace wizard
