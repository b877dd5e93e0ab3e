// The discovery facade: request input in, reply text out, over one QSNClient.
#include "qrx_tools/qrxv2/application.h"
#include "qrx_tools/qrxv2/proto/qsn/client.h"

namespace qrxv2 {

namespace {
// An absent reply and an empty one both come back as nothing, so callers cannot tell the two
// apart.
std::optional<QString> text_or_absent(const std::optional<QByteArray>& raw) {
    if (!raw || raw->isEmpty())
        return std::nullopt;
    return Application::decode_utf8(*raw);
}
}  // namespace

QSNApplication::QSNApplication(const QString& host, std::optional<int> port, double timeout,
                               DiscoveryRecord* record)
    : client_(std::make_unique<QSNClient>(host, port, timeout, record)) {}

// Also runs after an explicit close(), so QSNClient::close has to bear a second call.
QSNApplication::~QSNApplication() {
    close();
}

const DiscoveryReport& QSNApplication::report() const {
    return client_->report();
}

void QSNApplication::close() {
    client_->close();
}

// The opcode, the file names and findall go to the client unchanged; just the input, through
// unify_input, and the reply text are converted here.
std::optional<QString> QSNApplication::request(uint32_t opcode, const RequestInput& input,
                                               const std::optional<QString>& infile,
                                               const std::optional<QString>& outfile, int findall) {
    return text_or_absent(client_->request(opcode, unify_input(input), infile, outfile, findall));
}

// Unlike in request, an empty reply keeps its place, so the texts match the client's replies one
// to one and in the same order.
QList<QString> QSNApplication::broadcast_request(uint32_t opcode, const RequestInput& input,
                                                 const std::optional<QString>& infile) {
    QList<QString> texts;
    for (const QByteArray& raw : client_->broadcast_request(opcode, unify_input(input), infile)) {
        texts.append(decode_utf8(raw));  // an empty reply gives empty text
    }
    return texts;
}

// The client's bytes are handed back as they are, without the UTF-8 decoding that replies get.
std::optional<QByteArray> QSNApplication::send_request(uint32_t opcode, const RequestInput& input,
                                                       const std::optional<QString>& infile) {
    return client_->send_request(opcode, unify_input(input), infile);
}

// Follows the same rule as request: an empty reply comes back as nothing.
std::optional<QString> QSNApplication::receive_reply(const std::optional<QString>& outfile) {
    return text_or_absent(client_->receive_reply(outfile));
}

}  // namespace qrxv2
