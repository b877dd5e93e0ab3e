#include "qrx_tools/qrxv2/proto/common/transaction.h"

#include "qrx_tools/qrxv2/proto/common/crc32.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/error/errors.h"

namespace qrxv2 {

namespace {
compat::FileError file_error(const char* what, const QString& path, const QFile& f) {
    return compat::FileError(std::string(what) + " " + path.toStdString() + ": " +
                             f.errorString().toStdString());
}
}  // namespace

void Transaction::open_input(const std::optional<QByteArray>& inbytes,
                             const std::optional<QString>& infile) {
    if (inbytes.has_value() == infile.has_value()) {
        throw compat::PreconditionError("exactly one input (bytes or a file) must be given");
    }
    if (input_open())
        throw compat::PreconditionError("an input is already open");
    if (inbytes) {
        inbytes_ = *inbytes;
        insize_ = inbytes->size();
        return;
    }
    auto f = std::make_unique<QFile>(*infile);
    // Unbuffered: a file that shrinks after it was opened fails at the first chunk that reaches
    // past its new end, never after stale read-ahead bytes have gone out.
    if (!f->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw file_error("cannot open", *infile, *f);
    const qint64 size = f->size();
    if (size < 0)
        throw file_error("cannot read the size of", *infile, *f);
    infile_ = std::move(f);
    inpath_ = *infile;
    insize_ = size;
}

void Transaction::open_input(std::shared_ptr<const InputSource> source) {
    if (!source)
        throw compat::PreconditionError("no input source given");
    if (input_open())
        throw compat::PreconditionError("an input is already open");
    insize_ = source->size();
    source_ = std::move(source);
    source_read_ = 0;
    source_crc_ = 0;
}

std::optional<QByteArray> Transaction::finalize_input() {
    std::optional<QByteArray> result;
    if (inbytes_)
        result = std::move(*inbytes_);
    inbytes_.reset();
    infile_.reset();  // closes the file
    source_.reset();
    return result;
}

uint32_t Transaction::calc_input_checksum() {
    if (source_)
        return source_->crc32();  // what was read when the source was taken; no second read
    if (infile_)
        return crc32_file(*infile_);
    if (inbytes_)
        return crc32(*inbytes_);
    throw compat::PreconditionError("no input is open");
}

void Transaction::open_output(const std::optional<QString>& outfile) {
    if (output_open())
        throw compat::PreconditionError("an output is already open");
    if (!outfile) {
        outbytes_ = QByteArray();
        return;
    }
    auto f = std::make_unique<QFile>(*outfile);
    // Unbuffered: a chunk that the file does not take whole (a full disk) fails at that chunk,
    // never later at a seek or silently at the final flush.
    if (!f->open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Unbuffered))
        throw file_error("cannot create", *outfile, *f);
    outfile_ = std::move(f);
    outpath_ = *outfile;
}

std::optional<QByteArray> Transaction::finalize_output() {
    std::optional<QByteArray> result;
    if (outbytes_)
        result = std::move(*outbytes_);
    outbytes_.reset();
    if (outfile_) {
        outfile_->flush();
        outfile_.reset();
    }
    return result;
}

uint32_t Transaction::calc_output_checksum() {
    if (outfile_) {
        outfile_->flush();
        return crc32_file(*outfile_);
    }
    if (outbytes_)
        return crc32(*outbytes_);
    throw compat::PreconditionError("no output is open");
}

void Transaction::prepare_payload(Packet& pkt, qint64 start, qint64 size) {
    ByteView target = pkt.payload().sub(0, size);
    if (inbytes_) {
        // A remainder shorter than size fails the view's "size mismatched".
        const QByteArray chunk = inbytes_->mid(int(start), int(size));
        target.write(0, std::nullopt, chunk);
        return;
    }
    if (source_) {
        // The running CRC covers the source's bytes in order: every chunk follows the last.
        if (start != source_read_)
            throw compat::PreconditionError("the input source is read out of order");
        char* into = reinterpret_cast<char*>(target.data());
        const qint64 got = source_->read_at(start, into, size);
        if (got < size) {
            throw InputChangedError(
                source_->name(),
                QStringLiteral("it ends after %1 of its %2 bytes").arg(start + got).arg(insize_));
        }
        source_crc_ = crc32(reinterpret_cast<const uint8_t*>(into), got, source_crc_);
        source_read_ += got;
        // The last chunk is read: it goes out only when the bytes are the ones announced.
        if (source_read_ == insize_ && source_crc_ != source_->crc32()) {
            throw InputChangedError(
                source_->name(),
                QStringLiteral("its bytes have the CRC-32 %1, not the %2 announced")
                    .arg(crc32_text(source_crc_), crc32_text(source_->crc32())));
        }
        return;
    }
    if (!infile_)
        throw compat::PreconditionError("no input is open");
    if (!infile_->seek(start))
        throw file_error("cannot seek in", inpath_, *infile_);
    qint64 got = 0;
    while (got < size) {
        const qint64 n = infile_->read(reinterpret_cast<char*>(target.data()) + got, size - got);
        if (n < 0)
            throw file_error("cannot read", inpath_, *infile_);
        if (n == 0)
            break;
        got += n;
    }
    if (got < size)
        throw TransactionFileError(inpath_, QStringLiteral("may be corrupted"));
}

void Transaction::dump_payload(Packet& pkt, qint64 start, qint64 size) {
    const ByteView source = pkt.payload().sub(0, size);
    if (outbytes_) {
        outbytes_->append(reinterpret_cast<const char*>(source.data()), int(size));
        return;
    }
    if (!outfile_)
        throw compat::PreconditionError("no output is open");
    if (!outfile_->seek(start))
        throw file_error("cannot seek in", outpath_, *outfile_);
    // A write that takes nothing at all (-1) is as short as one that takes a part.
    const qint64 n = outfile_->write(reinterpret_cast<const char*>(source.data()), size);
    if (n < size)
        throw TransactionFileError(outpath_, QStringLiteral("was written fewer bytes"));
}

}  // namespace qrxv2
