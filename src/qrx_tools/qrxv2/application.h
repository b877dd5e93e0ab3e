#pragma once
// The library's entry points: a discovery facade and a management-session facade. They take
// text or JSON values and give text back; errors from below pass through unchanged.
#include "qrx_tools/qrxv2/proto/qrx/transport.h"
#include "qrx_tools/qrxv2/proto/qsn/discovery_record.h"
#include "qrx_tools/qrxv2/proto/qsn/discovery_report.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace qrxv2 {

class QSNClient;
class QRXClient;
class InputSource;

// A request input: absent, text (a JSON string value: sent as its UTF-8 bytes), or any other JSON
// value (written as JSON text with ", " and ": " separators and \u escapes beyond ASCII).
using RequestInput = std::optional<QJsonValue>;

class Application {
public:
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
    virtual ~Application();

    // Closes the client; safe to repeat.
    virtual void close() = 0;

    static std::optional<QByteArray> unify_input(const RequestInput& input);
    // The JSON writer's plain form: ", " and ": " separators, pure ASCII.
    static QByteArray json_text(const QJsonValue& value);
    // Strict UTF-8: invalid bytes throw compat::JsonError.
    static QString decode_utf8(const QByteArray& bytes);

    // Absent or empty reply gives absent.
    virtual std::optional<QString> request(uint32_t opcode,
                                           const RequestInput& input = std::nullopt,
                                           const std::optional<QString>& infile = std::nullopt,
                                           const std::optional<QString>& outfile = std::nullopt,
                                           int findall = 0) = 0;

protected:
    Application() = default;
};

class QSNApplication : public Application {
public:
    // port absent or 0: 20002. `record` receives what discovery learns (owner, fallback main unit,
    // raw replies); without one, a private MemoryDiscoveryRecord is used.
    explicit QSNApplication(const QString& host, std::optional<int> port = std::nullopt,
                            double timeout = 10, DiscoveryRecord* record = nullptr);
    ~QSNApplication() override;

    void close() override;
    std::optional<QString> request(uint32_t opcode, const RequestInput& input = std::nullopt,
                                   const std::optional<QString>& infile = std::nullopt,
                                   const std::optional<QString>& outfile = std::nullopt,
                                   int findall = 0) override;
    QList<QString> broadcast_request(uint32_t opcode, const RequestInput& input = std::nullopt,
                                     const std::optional<QString>& infile = std::nullopt);
    std::optional<QByteArray> send_request(uint32_t opcode,
                                           const RequestInput& input = std::nullopt,
                                           const std::optional<QString>& infile = std::nullopt);
    std::optional<QString> receive_reply(const std::optional<QString>& outfile = std::nullopt);

    QSNClient& client() { return *client_; }
    // What the latest request did: queries, interfaces, skipped datagrams, units by interface.
    const DiscoveryReport& report() const;

private:
    std::unique_ptr<QSNClient> client_;
};

class QRXApplication : public Application {
public:
    // Opens the whole session: login (SSH with a user, else plain TCP), association, token.
    // On failure, what was opened is closed and the error passes on. With a roster check, the
    // unit's host key must be in that account's roster before the password is sent.
    explicit QRXApplication(const QString& host, std::optional<int> port = std::nullopt,
                            const std::optional<QString>& user = std::nullopt,
                            const std::optional<QString>& password = std::nullopt,
                            double timeout = 10, const RosterCheck& roster_check = {});
    ~QRXApplication() override;

    void close() override;
    std::optional<QString> request(uint32_t opcode, const RequestInput& input = std::nullopt,
                                   const std::optional<QString>& infile = std::nullopt,
                                   const std::optional<QString>& outfile = std::nullopt,
                                   int findall = 0) override;

    // A request whose data is read from a shared source (an update run's image); the reply as
    // request() gives it.
    std::optional<QString> request_from(uint32_t opcode, std::shared_ptr<const InputSource> source);

    QRXClient& client() { return *client_; }
    // Every later request tells `progress` how many of its bytes the unit holds, after each
    // acknowledged chunk (for an upload: the image's bytes pushed so far).
    void set_progress(std::function<void(qint64 sent, qint64 total)> progress);

private:
    std::unique_ptr<QRXClient> client_;
};

}  // namespace qrxv2
