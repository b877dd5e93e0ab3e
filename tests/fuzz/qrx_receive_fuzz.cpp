// The management receive checks: packets read off a stream that the fuzzer writes, delivered in
// pieces of its choosing, into each of the three packet classes; optionally the association
// handshake first.
#include "fuzz_support.h"

#include "qrx_tools/qrxv2/proto/qrx/client.h"
#include "qrx_tools/qrxv2/proto/qrx/packet.h"

#include <memory>

namespace {

constexpr int MAX_PACKETS = 64;

std::unique_ptr<qrxv2::QRXPacketBase> packet_of_class(uint8_t choice) {
    switch (choice % 3) {
        case 0:
            return std::make_unique<qrxv2::QRXPacket>();
        case 1:
            return std::make_unique<qrxv2::QRXPacket_400F>();
        default:
            return std::make_unique<qrxv2::QRXPacket_C407>();
    }
}

}  // namespace

SARN_FUZZ_TARGET(qrx_receive) {
    fuzz::InputReader in(data, size);
    const uint8_t packet_class = in.take_byte();
    const uint8_t piece = in.take_byte();
    const uint8_t options = in.take_byte();
    QByteArray incoming = in.take_rest();
    if (options & 1)
        fuzz::repair_checksums(incoming);

    auto owned = std::make_unique<fuzz::ScriptedStream>(incoming, piece);
    fuzz::ScriptedStream& stream = *owned;
    qrxv2::QRXClient client(QStringLiteral("unit.home.arpa"));
    client.use_transport(std::move(owned));

    if (options & 2) {
        // Either associated (only the confirmation follows the answer) or failed on the answer.
        if (fuzz::run_guarded([&] { client.assoc(); }))
            return 0;
        SARN_FUZZ_CHECK(stream.sent().size() == 8);
    }
    const std::unique_ptr<qrxv2::QRXPacketBase> pkt = packet_of_class(packet_class);
    for (int i = 0; i < MAX_PACKETS; ++i) {
        const qint64 before = stream.bytes_read();
        if (fuzz::run_guarded([&] { client.recv(*pkt); }))
            break;
        // An accepted packet fits its buffer, and exactly its own bytes were taken off the stream.
        SARN_FUZZ_CHECK(pkt->size() <= pkt->max_packet_size());
        SARN_FUZZ_CHECK(stream.bytes_read() - before == pkt->size());
        if (pkt->is_data()) {
            SARN_FUZZ_CHECK(pkt->payload_size() >= 0);
            SARN_FUZZ_CHECK(pkt->payload_size() <= pkt->payload_capacity());
        }
    }
    client.close();  // releases the stream
    SARN_FUZZ_CHECK(client.transport() == nullptr);
    return 0;
}
