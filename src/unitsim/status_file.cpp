/*
 * Keeps the last upload status and the password count in memory and rewrites the whole JSON file
 * whenever either changes.
 */
#include "status_file.h"

#include "event_log.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QSaveFile>

namespace unitsim {

namespace {

QJsonValue time_or_null(const QDateTime& t) {
    return t.isValid() ? QJsonValue(t.toUTC().toString(Qt::ISODateWithMs)) : QJsonValue();
}

template <class T>
QJsonValue number_or_null(const std::optional<T>& v) {
    // A double holds every 32-bit checksum exactly, and sizes up to 2^53.
    return v ? QJsonValue(double(*v)) : QJsonValue();
}

}  // namespace

QJsonObject UploadStatus::to_json(const QString& unit) const {
    return QJsonObject{
        {"unit", unit},
        {"outcome", outcome},
        {"bytes_received", double(bytes_received)},
        {"image_crc32", number_or_null(image_crc32)},
        {"announced_size", number_or_null(announced_size)},
        {"announced_crc32", number_or_null(announced_crc32)},
        {"started_at", time_or_null(started_at)},
        {"finished_at", time_or_null(finished_at)},
    };
}

void StatusFile::write(const UploadStatus& status) {
    std::lock_guard lock(mutex_);
    // Kept so that a later password attempt can write the file again with the upload fields
    // unchanged.
    upload_ = status;
    write_locked();
}

void StatusFile::count_password_attempt() {
    std::lock_guard lock(mutex_);
    ++password_attempts_;
    write_locked();
}

// The caller must hold mutex_, since this reads both stored values and replaces the file.
void StatusFile::write_locked() {
    QJsonObject json = upload_.to_json(unit_);
    json.insert(QStringLiteral("password_attempts"), double(password_attempts_));
    const QByteArray text = QJsonDocument(json).toJson(QJsonDocument::Indented);
    QSaveFile file(path_);
    // QSaveFile writes to a temporary file that commit() renames into place, so a failure at any
    // of these steps leaves the previous status file as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        log_failure(QStringLiteral("%1 cannot write status file %2: %3")
                        .arg(unit_, path_, file.errorString()));
    }
}

}  // namespace unitsim
