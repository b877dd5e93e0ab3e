#pragma once
// What the fuzz targets share: reading the fuzzer's bytes as choices and data, running library
// code so that only its own errors count as an orderly end, and a management byte stream that
// plays the unit's side from the fuzzer's bytes.
#include "fuzz_target.h"

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/qrx/transport.h"

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace fuzz {

// Consumes the fuzzer's input from the front: small choices first, the rest as data.
class InputReader {
public:
    InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t take_byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t take_u16() { return uint16_t(take_byte() << 8 | take_byte()); }
    QByteArray take(size_t n) {
        n = std::min(n, size_ - pos_);
        const QByteArray bytes(reinterpret_cast<const char*>(data_ + pos_), qsizetype(n));
        pos_ += n;
        return bytes;
    }
    QByteArray take_rest() { return take(size_ - pos_); }
    bool empty() const { return pos_ >= size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Runs f. Returns nothing when it succeeds and the message when it ends with one of the errors
// that the library raises for bad input: the protocol, socket and JSON errors (all derive from
// std::runtime_error) and the lookup error of a missing key. Any other failure (a precondition
// error, an allocation failure) is a broken invariant.
template <typename F>
std::optional<std::string> run_guarded(F&& f) {
    try {
        f();
        return std::nullopt;
    } catch (const std::runtime_error& e) {
        return std::string(e.what());
    } catch (const qrxv2::compat::LookupError& e) {
        return std::string(e.what());
    } catch (const std::exception& e) {
        invariant_broken(std::string("unexpected kind of error: ") + e.what());
    }
}

// The unit's side of a management stream: hands out the scripted bytes in pieces of at most
// `piece` bytes (0: all that is asked for), then reports the stream closed. Keeps what the
// client sends. Closing releases nothing: the stream lives in memory.
class ScriptedStream : public qrxv2::QRXTransport {
public:
    ScriptedStream(QByteArray incoming, qint64 piece)
        : incoming_(std::move(incoming)), piece_(piece) {}

    using QRXTransport::sendall;
    void sendall(const char* data, qint64 size) override { sent_.append(data, qsizetype(size)); }
    qint64 recv_into(char* buf, qint64 size) override;
    void close() override {}

    const QByteArray& sent() const { return sent_; }
    qint64 bytes_read() const { return read_; }

private:
    QByteArray incoming_;
    qint64 piece_;
    qint64 read_ = 0;
    QByteArray sent_;
};

// Gives every complete data packet of a management stream its correct checksum, so that the
// fuzzer's packets get past the checksum check and on to the transaction's answer handling.
void repair_checksums(QByteArray& stream);

// The client's own packets must be well formed whatever the unit answered: every packet complete,
// within the capacity of the packet class that its opcode selects, correctly checksummed, and
// every push inside the announced total.
void check_client_stream(const QByteArray& sent);

}  // namespace fuzz
