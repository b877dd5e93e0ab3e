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

class Transaction {
public:
    explicit Transaction(uint32_t opcode) : opcode_(opcode) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    virtual ~Transaction() = default;

    uint32_t opcode() const { return opcode_; }
    qint64 insize() const { return insize_; }
    bool input_open() const { return inbytes_.has_value() || infile_ != nullptr; }
    bool output_open() const { return outbytes_.has_value() || outfile_ != nullptr; }
    // The output is collected in memory (no output file).
    bool output_in_memory() const { return outbytes_.has_value(); }

    // Exactly one of the two; fails with a PreconditionError (opening nothing) otherwise,
    // or when an input is already open.
    void open_input(const std::optional<QByteArray>& inbytes, const std::optional<QString>& infile);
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
    QString inpath_;
    qint64 insize_ = 0;
    std::optional<QByteArray> outbytes_;
    std::unique_ptr<QFile> outfile_;
    QString outpath_;
};

}  // namespace qrxv2
