#pragma once
// A unit's small JSON status file, which tests and curious users read:
//   {"unit": "main", "outcome": "installed", "bytes_received": 8157, "image_crc32": 3735928559,
//    "announced_size": 8157, "announced_crc32": 3735928559,
//    "started_at": "2024-05-01T10:00:00.000Z", "finished_at": "2024-05-01T10:00:01.250Z",
//    "password_attempts": 1}
// The upload fields tell how the last upload went; "password_attempts" counts every SSH password
// the unit received since the start, right or wrong (a test shows with it that a unit was never
// sent one). It is replaced atomically, so a reader never sees half of it, even when the simulator
// stops.
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <mutex>
#include <optional>

namespace unitsim {

// How the last firmware upload to the unit went.
namespace outcome {
inline const QString IDLE = QStringLiteral("idle");            // none since the start
inline const QString RECEIVING = QStringLiteral("receiving");  // under way
inline const QString INSTALLED = QStringLiteral("installed");  // stored, unit rebooting
inline const QString CHECKSUM_MISMATCH = QStringLiteral("checksum_mismatch");
inline const QString SIZE_MISMATCH = QStringLiteral("size_mismatch");
inline const QString INSTALL_FAILED = QStringLiteral("install_failed");  // injected failure
inline const QString INTERRUPTED = QStringLiteral("interrupted");        // client went away
inline const QString STORAGE_ERROR = QStringLiteral("storage_error");    // could not write
}  // namespace outcome

struct UploadStatus {
    QString outcome = outcome::IDLE;
    qint64 bytes_received = 0;
    std::optional<uint32_t> image_crc32;  // of the bytes received (= the stored image)
    std::optional<qint64> announced_size;
    std::optional<uint32_t> announced_crc32;
    QDateTime started_at;  // invalid: not yet
    QDateTime finished_at;

    QJsonObject to_json(const QString& unit) const;
};

class StatusFile {
public:
    StatusFile(QString path, QString unit) : path_(std::move(path)), unit_(std::move(unit)) {}

    const QString& path() const { return path_; }

    // Keeps the upload's status and replaces the file; a failure to write is reported on
    // standard error and otherwise ignored (the unit keeps serving).
    void write(const UploadStatus& status);
    // Counts one more password received and replaces the file.
    void count_password_attempt();

private:
    void write_locked();

    QString path_;
    QString unit_;
    std::mutex mutex_;  // one writer at a time, so the last status written is the one that stays
    UploadStatus upload_;
    qint64 password_attempts_ = 0;
};

}  // namespace unitsim
