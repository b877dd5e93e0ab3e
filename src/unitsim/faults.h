#pragma once
// The faults a simulated unit can be told to show, read from the "faults" object of its mesh
// description. Every key is optional; an absent or false key means the unit behaves well.
//
// Faults that hit one packet name it by its number within the connection, counted from 1:
//   "wrong_tid": 3                                 the third data answer of every connection
//   "wrong_tid": {"answer": 2, "opcode": 50183}    the second answer within upgrade transactions
// (answers for the answer faults, received chunks for "close_after_chunk").
//
// "times": N limits the faults to the first N connections of the unit (SSH or plain TCP, counted
// from the simulator's start; an SSH connection counts from its first password, so a key
// exchange alone uses none up); later connections behave well, so a unit that fails once and then
// works can be played. Faults of the unit's start (the host key, discovery) are not limited.
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace unitsim {

// A mesh description with a fault the simulator cannot understand.
class FaultConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Picks one packet of a connection: the `index`-th (from 1) of all data packets, or only of
// those that belong to transactions with `opcode`.
struct PacketSelector {
    int index = 1;
    std::optional<uint16_t> opcode;

    bool matches(int index_in_connection, int index_in_opcode, uint16_t packet_opcode) const {
        if (opcode)
            return *opcode == packet_opcode && index == index_in_opcode;
        return index == index_in_connection;
    }
};

// A fault that rewrites one answer; `value` is the code or flags byte it puts in.
struct AnswerFault {
    PacketSelector at;
    int value = 1;
};

// The JSON text of a failed installation.
struct UpgradeFailure {
    int error_code = 1;
    QString message;
};

struct UnitFaults {
    static constexpr std::chrono::seconds HOLD_LIMIT{60};

    // SSH
    bool refuse_login = false;
    bool new_host_key = false;  // a fresh host key each start, never stored

    // Management service
    std::optional<int> reject_association;  // the reason byte of ASSOC_REJ
    std::optional<PacketSelector> close_after_chunk;
    // The answer to this received chunk waits until a file named "release" lies in the unit's
    // state folder (at most HOLD_LIMIT): a test does something at a known point of an upload.
    std::optional<PacketSelector> hold_after_chunk;
    std::optional<PacketSelector> wrong_checksum;
    std::optional<PacketSelector> wrong_tid;
    std::optional<PacketSelector> wrong_ack_cursor;
    std::optional<PacketSelector> early_pull_answer;
    std::optional<AnswerFault> unknown_business_flags;
    std::optional<AnswerFault> management_error;
    std::optional<AnswerFault> business_error;
    bool silent = false;                        // never answers anything, not even the association
    std::optional<PacketSelector> silent_from;  // stops answering at this data answer
    std::chrono::milliseconds answer_delay{0};  // before every data answer
    std::optional<UpgradeFailure> upgrade_error;
    // The answer to an upload's pulls (its reply), written one byte at a time with this pause
    // before each byte; 0: written whole.
    std::chrono::milliseconds upload_answer_drip{0};
    // The same for the answer to the token request (the first request of every session).
    std::chrono::milliseconds token_answer_drip{0};
    // The association answered with a data packet of 900 bytes, dripped with this pause.
    std::chrono::milliseconds association_answer_drip{0};
    // The upgrade reply padded with blanks to this many bytes (a valid JSON text all the same).
    std::optional<qint64> upload_answer_bytes;

    // Only the first `times` connections show the faults; absent: every connection.
    std::optional<int> times;

    // The faults that connection `number` (counted from 1) shows.
    UnitFaults for_connection(int number) const;

    // Reads the "faults" object; throws FaultConfigError naming the key on any bad entry. The
    // discovery faults (DiscoveryFaults::keys()) are the discovery responder's and are skipped.
    static UnitFaults from_json(const QJsonObject& faults);
};

// How a unit answers discovery, from the same "faults" object: an odd answer, an offline spell
// from the start, keys announced over its own, queries left unanswered, another source address,
// a delay.
struct DiscoveryFaults {
    static constexpr int MAX_OFFLINE_SECONDS = 86400;
    static constexpr int MAX_IGNORED_QUERIES = 1000;
    static constexpr int MAX_DELAY_MS = 60000;

    enum class Answer { normal, silent, malformed, not_json };
    Answer answer = Answer::normal;  // "discovery"
    double offline_seconds = 0;      // "discovery_offline_seconds"
    QJsonObject result;              // "discovery_result"
    int ignore_first = 0;            // "discovery_ignore_first"
    std::optional<QString> from;     // "discovery_from": an IPv4 address
    int delay_ms = 0;                // "discovery_delay_ms"

    // The keys above.
    static const QStringList& keys();
    // Reads them; throws FaultConfigError naming the key on a bad value. Other keys are not its.
    static DiscoveryFaults from_json(const QJsonObject& faults);
};

}  // namespace unitsim
