// The management session and transaction against a unit that answers with the fuzzer's bytes:
// association and token request, then one request whose input size sits on the chunk edges.
// Whatever the answers, the session ends in order or with one of the library's errors, and
// every packet the client sends is well formed.
#include "fuzz_support.h"

#include "qrx_tools/qrxv2/proto/qrx/client.h"
#include "qrx_tools/qrxv2/proto/qrx/constants.h"
#include "qrx_tools/qrxv2/proto/qrx/packet.h"

#include <array>
#include <memory>

namespace {

constexpr std::array<uint32_t, 4> OPCODES{uint32_t(qrxv2::qrx::PROTO_OPCODE::TOKEN_NEW),
                                          qrxv2::qrx::OPCODE_FORCE_UPGRADE, qrxv2::qrx::OPCODE_400F,
                                          0x0123};

// Request sizes around the chunk capacity, where the push phase changes shape.
qint64 input_size(uint8_t choice, qint64 capacity) {
    const std::array<qint64, 6> sizes{0, 1, capacity - 1, capacity, capacity + 1, 2 * capacity + 7};
    return sizes[choice % sizes.size()];
}

// Request bytes that differ from chunk to chunk; made once, since each input takes a prefix.
QByteArray request_data(qint64 size) {
    static const QByteArray pattern = [] {
        QByteArray bytes(3 * 8192, '\0');
        for (int i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 31 + 7);
        return bytes;
    }();
    return pattern.left(int(size));
}

}  // namespace

SARN_FUZZ_TARGET(qrx_session) {
    fuzz::InputReader in(data, size);
    const uint32_t opcode = OPCODES[in.take_byte() % OPCODES.size()];
    const uint8_t size_choice = in.take_byte();
    const uint8_t piece = in.take_byte();
    const uint8_t options = in.take_byte();
    QByteArray incoming = in.take_rest();
    if (!(options & 1))
        fuzz::repair_checksums(incoming);

    const qint64 capacity = qrxv2::make_qrx_packet(opcode)->payload_capacity();
    const QByteArray input = request_data(input_size(size_choice, capacity));

    auto owned = std::make_unique<fuzz::ScriptedStream>(incoming, piece);
    fuzz::ScriptedStream& stream = *owned;
    qrxv2::QRXClient client(QStringLiteral("unit.home.arpa"), 22, 2.0);
    client.use_transport(std::move(owned));

    std::optional<QByteArray> reply;
    const auto failure = fuzz::run_guarded([&] {
        if (options & 2) {
            client.assoc();
            client.request_token();
            SARN_FUZZ_CHECK(client.token().has_value() && !client.token()->isEmpty());
        }
        reply = client.request(opcode, input);
    });
    if (!failure) {
        // A reply announced empty is refused, so a finished request always has bytes.
        SARN_FUZZ_CHECK(reply.has_value() && !reply->isEmpty());
    }
    fuzz::check_client_stream(stream.sent());
    client.close();  // releases the stream
    client.close();
    SARN_FUZZ_CHECK(client.transport() == nullptr);
    return 0;
}
