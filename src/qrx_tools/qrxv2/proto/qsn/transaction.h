#pragma once
// One discovery request and the replies to it, received in one of two modes:
// - find-master (findall 0): wait for the main unit of the supported model and hardware
//   versions, record its owner digest and return its reply; with a wanted owner digest, the main
//   unit of that owner, else the first supported one met once the run has ended. When the client
//   listens to the end (QSNClient::set_listen_to_end), the run goes on until it ends however
//   early that unit answered, and every supported main unit heard is in the client's report, so
//   that a caller sees two units claiming one owner;
// - collect (any other findall): record every distinct usable reply until the network falls
//   silent, which ends the run with compat::TimeoutError (its normal end).
// The query goes out QUERY_ROUNDS times, to every target the client names (a lost broadcast is
// not retried by Wi-Fi). A datagram that is not a usable reply is skipped, counted and named in
// the client's report; it never ends the run. A reply speaks only for its sender: one whose "ip"
// is not the address it came from is skipped, and a loopback sender is heard only when the query
// went out on loopback (to a loopback address, or as a broadcast from a computer with no other
// network). The run ends once `timeout` seconds have passed
// since the later of the last datagram and the last query, or once the client's run limit has
// passed since the first query, so that a sender that never falls silent cannot hold it. What
// is already queued when the silence ends is still read; a very short `timeout` thus ends the
// run as soon as the queued datagrams are read (a peer that queues every reply before the read).
#include "qrx_tools/qrxv2/proto/common/transaction.h"
#include "qrx_tools/qrxv2/proto/qsn/local_networks.h"
#include "qrx_tools/qrxv2/proto/qsn/packet.h"
#include "qrx_tools/qrxv2/proto/qsn/reply_rules.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>

namespace qrxv2 {

class QSNClient;

class QSNTransaction : public Transaction {
public:
    using Clock = std::chrono::steady_clock;

    QSNTransaction(QSNClient& client, uint32_t opcode, int findall = 0);

    int findall() const { return findall_; }

    // Fills pkt from the open input: payload, opcode, payload size and checksum.
    void prepare_request(QSNPacket& pkt);
    // Sends the first round of the request (QSNSizeError before anything is sent when the input
    // exceeds the payload capacity); returns the input bytes, or nothing for a file input.
    std::optional<QByteArray> send(const std::optional<QByteArray>& inbytes,
                                   const std::optional<QString>& infile = std::nullopt);
    // Find-master mode: the raw payload of the main unit's reply. Collect mode never returns:
    // it ends with the error of the receive that ended it.
    std::optional<QByteArray> recv(const std::optional<QString>& outfile = std::nullopt);
    std::optional<QByteArray> sendrecv(const std::optional<QByteArray>& inbytes,
                                       const std::optional<QString>& infile = std::nullopt,
                                       const std::optional<QString>& outfile = std::nullopt);

private:
    // A datagram that passed the packet checks.
    struct Datagram {
        QByteArray payload;
        QString sender;       // "address:port"
        QString sender_host;  // dotted IPv4
    };
    struct Candidate {
        QByteArray payload;
        QString owner;
    };

    void send_round();
    // The next datagram that passes the packet checks; the others are skipped. Sends the later
    // query rounds when they are due. compat::TimeoutError once the run has ended.
    Datagram next_datagram();
    // The usable reply that this datagram is, or nothing (a repeat, or skipped and reported).
    std::optional<UsableReply> judge(const Datagram& d);
    // Takes a judged reply into the run: its set of distinct replies and the report.
    // `owner`: a main unit's owner digest.
    bool accept(const Datagram& d, const UsableReply& reply,
                const std::optional<QString>& owner = std::nullopt);
    void skip(const QString& sender, const QString& reason);
    // The payload through a fresh output: bytes, or nothing for a file output.
    std::optional<QByteArray> output_of(const QByteArray& payload,
                                        const std::optional<QString>& outfile);
    std::optional<QByteArray> find_master(const std::optional<QString>& outfile);
    [[noreturn]] void collect(const std::optional<QString>& outfile);

    QSNClient& client_;
    int findall_;
    QByteArray query_;  // the request datagram, sent again each round
    QList<QueryTarget> targets_;
    int rounds_sent_ = 0;
    Clock::time_point next_round_{};
    Clock::time_point last_query_{};
    Clock::time_point last_datagram_{};
    std::optional<Clock::time_point> run_ends_;
    QSet<QByteArray> used_;               // the distinct replies taken so far
    QHash<QString, int> skipped_index_;   // sender -> its entry in the report
    std::optional<Candidate> candidate_;  // find-master: first supported main unit of another owner
    std::optional<Candidate> wanted_;     // find-master: first supported main unit of the owner
    bool query_on_loopback_ = false;
};

}  // namespace qrxv2
