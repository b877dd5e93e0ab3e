#include "request_handlers.h"

#include "qrx_tools/qrxv2/proto/common/crc32.h"
#include "qrx_tools/qrxv2/proto/qrx/constants.h"
#include "unit_codes.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

namespace unitsim {

namespace {

using qrxv2::qrx::OPCODE_FORCE_UPGRADE;
using qrxv2::qrx::PROTO_OPCODE;

// Requests whose data is small are kept in memory up to this size; more is a bad request.
constexpr qint64 SMALL_REQUEST_LIMIT = 4096;

// Four 32-bit words make 16 random bytes, so the token is 32 hex characters long.
QByteArray fresh_token() {
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
}

class TokenIssuer : public RequestHandler {
public:
    explicit TokenIssuer(SessionToken& token) : token_(token) {}
    void begin(qint64, uint32_t) override {}
    void take(const char*, qint64) override {}  // the request carries nothing of interest
    HandlerReply finish() override {
        // Overwrites the shared token, so one issued earlier no longer passes TokenCheck.
        token_.value = fresh_token();
        return {token_.value};
    }

private:
    SessionToken& token_;
};

class TokenCheck : public RequestHandler {
public:
    explicit TokenCheck(SessionToken& token) : token_(token) {}
    void begin(qint64, uint32_t) override {}
    void take(const char* data, qint64 count) override {
        // Tested before appending, so memory use stays bounded: with 4000 bytes held, a chunk of
        // 96 still fits and one of 97 sets too_long_. The flag is never cleared, so the request is
        // refused whatever follows.
        if (presented_.size() + count <= SMALL_REQUEST_LIMIT) {
            presented_.append(data, int(count));
        } else {
            too_long_ = true;
        }
    }
    HandlerReply finish() override {
        // The test for an empty token comes first because a request without data would otherwise
        // equal a token that was never issued.
        if (token_.value.isEmpty() || too_long_ || presented_ != token_.value) {
            return {{}, codes::BIZ_BAD_TOKEN};
        }
        // A successful check replaces the token, so each one is accepted once and the client must
        // go on with the value in the reply. A refused check leaves the token as it was.
        token_.value = fresh_token();
        return {token_.value};
    }

private:
    SessionToken& token_;
    QByteArray presented_;
    bool too_long_ = false;
};

class UnsupportedRequest : public RequestHandler {
public:
    void begin(qint64, uint32_t) override {}
    void take(const char*, qint64) override {}
    HandlerReply finish() override { return {{}, codes::BIZ_UNKNOWN_OPCODE}; }
};

// The firmware upload: the image goes straight to a file beside the stored one; size and CRC-32
// are checked against what the client announced before the image replaces the stored one.
class FirmwareUpgrade : public RequestHandler {
public:
    FirmwareUpgrade(SimulatedUnit& unit, const UnitFaults& faults)
        : unit_(unit),
          upgrade_error_(faults.upgrade_error),
          answer_bytes_(faults.upload_answer_bytes) {}
    // A handler dropped in the middle of an upload still records the interruption; after a
    // finished one abandon() does nothing.
    ~FirmwareUpgrade() override { abandon(); }

    void begin(qint64 total_size, uint32_t total_checksum) override {
        announced_size_ = total_size;
        status_.outcome = outcome::RECEIVING;
        status_.started_at = QDateTime::currentDateTimeUtc();
        status_.announced_size = total_size;
        status_.announced_crc32 = total_checksum;
        announced_crc_ = total_checksum;
        image_ = std::make_unique<ImageReceiver>(unit_.firmware_path());
        // Written before any data arrives, so the status shows RECEIVING while the upload runs.
        unit_.status().write(status_);
        unit_.log(QStringLiteral("upgrade started, %1 bytes announced").arg(total_size));
    }

    void take(const char* data, qint64 count) override {
        pushed_ = true;
        // Bytes beyond the announced size are counted but not stored: the upload fails anyway.
        if (image_->size() + count > announced_size_) {
            // The whole chunk is counted, not just its excess: with 100 bytes announced and 90
            // stored, a chunk of 20 leaves 90 in the file and makes the total 110, which judge()
            // refuses.
            overflow_ += count;
            return;
        }
        image_->append(data, count);
    }

    HandlerReply finish() override {
        HandlerReply reply = judge();
        // Padding only lengthens a reply: a body of 50 bytes with 80 asked for gets 30 blanks,
        // while a target of 50 or less changes nothing.
        if (answer_bytes_ && *answer_bytes_ > reply.body.size()) {
            // Blanks before the closing brace keep it one JSON object, of exactly that size.
            const qint64 blanks = *answer_bytes_ - reply.body.size();
            reply.body.insert(reply.body.size() - 1, QByteArray(int(blanks), ' '));
            unit_.log(
                QStringLiteral("fault: upgrade reply padded to %1 bytes").arg(*answer_bytes_));
        }
        return reply;
    }

    void abandon() override {
        // Nothing to record before begin() has made the receiver or once an outcome is written, so
        // repeated calls are harmless.
        if (finished_ || !image_)
            return;
        status_.bytes_received = image_->size() + overflow_;
        status_.image_crc32 = image_->crc32();
        finish_status(outcome::INTERRUPTED);
        unit_.log(QStringLiteral("upgrade interrupted after %1 bytes").arg(status_.bytes_received));
    }

private:
    HandlerReply judge() {
        const qint64 received = image_->size() + overflow_;
        status_.bytes_received = received;
        status_.image_crc32 = image_->crc32();
        if (!pushed_) {  // a pull with nothing pushed before it is no image, not an empty one
            return fail(outcome::SIZE_MISMATCH, codes::UPGRADE_SIZE_MISMATCH,
                        QStringLiteral("no image was sent"));
        }
        if (received != announced_size_) {
            return fail(outcome::SIZE_MISMATCH, codes::UPGRADE_SIZE_MISMATCH,
                        QStringLiteral("size mismatch: announced %1 bytes, received %2")
                            .arg(announced_size_)
                            .arg(received));
        }
        if (image_->crc32() != announced_crc_) {
            return fail(
                outcome::CHECKSUM_MISMATCH, codes::UPGRADE_CHECKSUM_MISMATCH,
                QStringLiteral("checksum mismatch: announced %1, received %2")
                    .arg(qrxv2::crc32_text(announced_crc_), qrxv2::crc32_text(image_->crc32())));
        }
        if (upgrade_error_) {
            return fail(outcome::INSTALL_FAILED, upgrade_error_->error_code,
                        upgrade_error_->message);
        }
        if (!image_->commit()) {
            return fail(outcome::STORAGE_ERROR, codes::UPGRADE_STORAGE_FAILED,
                        QStringLiteral("cannot store the image: %1").arg(image_->error()));
        }
        finish_status(outcome::INSTALLED);
        unit_.log(QStringLiteral("upgrade installed, %1 bytes, crc32 %2")
                      .arg(received)
                      .arg(qrxv2::crc32_text(image_->crc32())));
        return {reply_text(codes::UPGRADE_OK, QStringLiteral("firmware installed, rebooting")), 0,
                true};
    }

    static QByteArray reply_text(int error_code, const QString& message) {
        return QJsonDocument(QJsonObject{{"error_code", error_code}, {"message", message}})
            .toJson(QJsonDocument::Compact);
    }

    HandlerReply fail(const QString& outcome, int error_code, const QString& message) {
        image_->discard();
        finish_status(outcome);
        unit_.log(QStringLiteral("upgrade refused (%1): %2").arg(outcome, message));
        // The refusal travels as JSON in the body, unlike the token handlers, which return an
        // empty body with a business code.
        return {reply_text(error_code, message)};
    }

    void finish_status(const QString& outcome) {
        // Marks the outcome as final, which keeps the destructor's abandon() from overwriting it
        // with INTERRUPTED.
        finished_ = true;
        image_->discard();
        status_.outcome = outcome;
        status_.finished_at = QDateTime::currentDateTimeUtc();
        unit_.status().write(status_);
    }

    SimulatedUnit& unit_;
    std::optional<UpgradeFailure> upgrade_error_;
    std::optional<qint64> answer_bytes_;
    std::unique_ptr<ImageReceiver> image_;
    UploadStatus status_;
    qint64 announced_size_ = 0;
    uint32_t announced_crc_ = 0;
    qint64 overflow_ = 0;
    bool pushed_ = false;
    bool finished_ = false;
};

}  // namespace

// Never returns null: an opcode without a handler of its own gets one that refuses in finish().
// The handlers keep references to `unit` and `token`, so both must outlive them.
std::unique_ptr<RequestHandler> make_request_handler(uint16_t opcode, SimulatedUnit& unit,
                                                     SessionToken& token,
                                                     const UnitFaults& faults) {
    if (opcode == uint16_t(PROTO_OPCODE::TOKEN_NEW))
        return std::make_unique<TokenIssuer>(token);
    if (opcode == uint16_t(PROTO_OPCODE::TOKEN_VER))
        return std::make_unique<TokenCheck>(token);
    if (opcode == OPCODE_FORCE_UPGRADE)
        return std::make_unique<FirmwareUpgrade>(unit, faults);
    return std::make_unique<UnsupportedRequest>();
}

}  // namespace unitsim
