#pragma once
// The input and output of one exchange: bytes or a file in, bytes or a file out.
// Files are read and written chunk by chunk at their offsets, never held whole in memory.
#include "qrx_tools/qrxv2/proto/common/packet.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

namespace qrxv2 {

// Request data that several transactions read at once, taken once for all of them (an update
// run's image): its size and CRC-32 are known before any transaction reads it. A transaction
// that sends it keeps a running CRC-32 of the bytes it reads and, before the last chunk goes
// out, fails with InputChangedError when that differs from crc32() (or when the data ends
// early), so that no peer ever holds whole data that differs from what was announced.
class InputSource {
public:
    virtual ~InputSource() = default;
    // Names the data in errors (the image's path).
    virtual QString name() const = 0;
    virtual qint64 size() const = 0;
    virtual uint32_t crc32() const = 0;
    // Reads up to `count` bytes at `offset` (fewer only at the data's end); safe to call from
    // several threads at once.
    virtual qint64 read_at(qint64 offset, char* into, qint64 count) const = 0;
};

class Transaction {
public:
    explicit Transaction(uint32_t opcode) : opcode_(opcode) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    virtual ~Transaction() = default;

    uint32_t opcode() const { return opcode_; }
    qint64 insize() const { return insize_; }
    bool input_open() const {
        return inbytes_.has_value() || infile_ != nullptr || source_ != nullptr;
    }
    bool output_open() const { return outbytes_.has_value() || outfile_ != nullptr; }
    // The output is collected in memory (no output file).
    bool output_in_memory() const { return outbytes_.has_value(); }

    // Exactly one of the two; fails with a PreconditionError (opening nothing) otherwise,
    // or when an input is already open.
    void open_input(const std::optional<QByteArray>& inbytes, const std::optional<QString>& infile);
    // The shared source instead: its known CRC-32 is the input's checksum.
    void open_input(std::shared_ptr<const InputSource> source);
    // The input bytes for a byte input, nothing for a file input (which is closed).
    std::optional<QByteArray> finalize_input();
    uint32_t calc_input_checksum();

    // With a path, creates or empties the file; without, collects bytes.
    void open_output(const std::optional<QString>& outfile);
    // The collected bytes for a byte output, nothing for a file output (which is closed).
    std::optional<QByteArray> finalize_output();
    uint32_t calc_output_checksum();

    // Fills the first `size` payload bytes of pkt with input bytes [start, start + size).
    void prepare_payload(Packet& pkt, qint64 start, qint64 size);
    // Moves the first `size` payload bytes of pkt into the output (a file at offset `start`).
    void dump_payload(Packet& pkt, qint64 start, qint64 size);

private:
    uint32_t opcode_;
    std::optional<QByteArray> inbytes_;
    std::unique_ptr<QFile> infile_;
    std::shared_ptr<const InputSource> source_;
    qint64 source_read_ = 0;   // bytes of the source read so far, in order
    uint32_t source_crc_ = 0;  // their running CRC-32
    QString inpath_;
    qint64 insize_ = 0;
    std::optional<QByteArray> outbytes_;
    std::unique_ptr<QFile> outfile_;
    QString outpath_;
};

}  // namespace qrxv2
