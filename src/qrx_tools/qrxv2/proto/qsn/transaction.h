#pragma once
// One discovery request and the replies to it, received in one of two modes:
// - find-master (findall 0): wait for the main unit of the supported model and hardware
//   versions, record its owner digest and return its reply;
// - collect (any other findall): record every distinct reply until a receive fails (normally
//   the time-out once the network has fallen silent).
// What a run learns goes into the client's DiscoveryRecord. A run ends, as by a receive
// time-out, once the client's run limit has passed since the request, so that a sender that
// never falls silent cannot hold it.
#include "qrx_tools/qrxv2/proto/common/transaction.h"
#include "qrx_tools/qrxv2/proto/qsn/packet.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>

namespace qrxv2 {

class QSNClient;

class QSNTransaction : public Transaction {
public:
    QSNTransaction(QSNClient& client, uint32_t opcode, int findall = 0);

    int findall() const { return findall_; }

    // Fills pkt from the open input: payload, opcode, payload size and checksum.
    void prepare_request(QSNPacket& pkt);
    // Sends the request (QSNSizeError before anything is sent when the input exceeds the
    // payload capacity); returns the input bytes, or nothing for a file input.
    std::optional<QByteArray> send(const std::optional<QByteArray>& inbytes,
                                   const std::optional<QString>& infile = std::nullopt);
    // Find-master mode: the raw payload of the main unit's reply. Collect mode never returns:
    // it ends with the error of the receive that ended it.
    std::optional<QByteArray> recv(const std::optional<QString>& outfile = std::nullopt);
    std::optional<QByteArray> sendrecv(const std::optional<QByteArray>& inbytes,
                                       const std::optional<QString>& infile = std::nullopt,
                                       const std::optional<QString>& outfile = std::nullopt);

private:
    // One datagram's payload through a fresh output: bytes, or nothing for a file output.
    std::optional<QByteArray> receive_payload(const std::optional<QString>& outfile);
    // The run's limit counts from the request.
    void start_run();
    // Seconds left of the run; compat::TimeoutError once none are.
    double time_left();
    std::optional<QByteArray> find_master(const std::optional<QString>& outfile);
    [[noreturn]] void collect(const std::optional<QString>& outfile);

    QSNClient& client_;
    int findall_;
    std::optional<std::chrono::steady_clock::time_point> run_ends_;
};

}  // namespace qrxv2
