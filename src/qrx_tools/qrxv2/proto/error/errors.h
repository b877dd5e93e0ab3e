#pragma once
// The typed protocol errors. Each keeps its arguments and renders its message once.
#include "qrx_tools/qrxv2/proto/error/error_kind.h"

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace qrxv2 {

// Common plumbing: the arguments as given, readable in order by whoever catches the error.
class ErrorArgs {
public:
    // The reference is into the error object; copy the list if it must outlive the handler.
    const QVariantList& args() const { return args_; }

protected:
    explicit ErrorArgs(QVariantList args) : args_(std::move(args)) {}

private:
    QVariantList args_;
};

// Raised by the client's association and hello exchanges when the answer has another control code.
// The accessors rely on the order expected, received, reason.
class CtrlCodeMismatchError : public std::runtime_error, public ErrorArgs, public Error {
public:
    CtrlCodeMismatchError(int expected, int received, int reason);
    int expected() const { return args()[0].toInt(); }
    int received() const { return args()[1].toInt(); }
    int reason() const { return args()[2].toInt(); }
};

// Holds two arguments, or three when `what` was given, so check the size of args() before reading
// the third.
class VersionMismatchError : public std::runtime_error, public ErrorArgs, public Error {
public:
    VersionMismatchError(const QString& expected, const QString& received,
                         const std::optional<QString>& what = std::nullopt);
};

// The library's own connection error, distinct from the platform's socket errors.
class ConnectionError : public std::runtime_error, public ErrorArgs, public Error {
public:
    explicit ConnectionError(const QString& what);
};

class CorruptedPacketError : public std::runtime_error, public ErrorArgs, public Error {
public:
    explicit CorruptedPacketError(const QString& what);
};

// Raised from the management header, before the payload is read.
class ManagementError : public std::runtime_error, public ErrorArgs, public Error {
public:
    explicit ManagementError(int errcode);
    int errcode() const { return args()[0].toInt(); }
};

// Raised from the business header, so after the whole payload has arrived but before its checksum
// is compared.
class BusinessError : public std::runtime_error, public ErrorArgs, public Error {
public:
    explicit BusinessError(int errcode);
    int errcode() const { return args()[0].toInt(); }
};

// The message is "File", the path and then `what`, which therefore has to read as the rest of that
// sentence.
class TransactionFileError : public std::runtime_error, public ErrorArgs, public Error {
public:
    TransactionFileError(const QString& path, const QString& what);
};

// The request data of a shared source (the run's image) read otherwise than announced: its
// bytes changed, or it ended early. Arguments: the source's name, what was seen.
class InputChangedError : public std::runtime_error, public ErrorArgs, public Error {
public:
    InputChangedError(const QString& name, const QString& what);
};

class TransactionError : public std::runtime_error, public ErrorArgs, public Error {
public:
    TransactionError(qint64 tid, const QString& what);
};

class ChecksumError : public std::runtime_error, public ErrorArgs, public Error {
public:
    ChecksumError(const QString& subject, uint32_t peer, uint32_t local);
};

class QSNSizeError : public std::runtime_error, public ErrorArgs, public Error {
public:
    QSNSizeError(const QString& direction, qint64 size);
};

// The code is the only argument, so errcode() reads index 0.
class QSNHeaderError : public std::runtime_error, public ErrorArgs, public Error {
public:
    explicit QSNHeaderError(int errcode);
    int errcode() const { return args()[0].toInt(); }
};

// Upper-case hexadecimal, zero-filled on the left to at least `width` digits.
QString hex_upper(quint64 value, int width);

}  // namespace qrxv2
