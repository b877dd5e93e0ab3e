#include "qrx_tools/qrxv2/proto/error/errors.h"

#include "qrx_tools/qrxv2/proto/common/crc32.h"

namespace qrxv2 {

// The width is a minimum, not a limit: with width 2, 5 gives "05" and 0x1A2 gives "1A2". A
// negative int widens to 64 bits on the way in, so -1 prints as sixteen F digits.
QString hex_upper(quint64 value, int width) {
    return QString::number(value, 16).toUpper().rightJustified(width, QLatin1Char('0'));
}

namespace {
std::string utf8(const QString& s) {
    return s.toStdString();
}
}  // namespace

// Codes 2 and 3 with reason 1 read "Expected 02, but received 03, with reason 1": the codes in
// hexadecimal, the reason in decimal.
CtrlCodeMismatchError::CtrlCodeMismatchError(int expected, int received, int reason)
    : std::runtime_error(utf8(
          QStringLiteral("Control code mismatched. Expected %1, but received %2, with reason %3")
              .arg(hex_upper(expected, 2), hex_upper(received, 2))
              .arg(reason))),
      ErrorArgs({expected, received, reason}),
      Error(ErrorKind::protocol) {}

static QVariantList version_args(const QString& e, const QString& r,
                                 const std::optional<QString>& w) {
    QVariantList l{e, r};
    // The third entry exists only when a subject was named; the default word "Version" goes into
    // the message but not into the arguments.
    if (w)
        l << *w;
    return l;
}

VersionMismatchError::VersionMismatchError(const QString& expected, const QString& received,
                                           const std::optional<QString>& what)
    : std::runtime_error(
          utf8(QStringLiteral("%1 mismatched. Expected %2, but received %3")
                   .arg(what.value_or(QStringLiteral("Version")), expected, received))),
      ErrorArgs(version_args(expected, received, what)),
      Error(ErrorKind::protocol) {}

ConnectionError::ConnectionError(const QString& what)
    : std::runtime_error(utf8(QStringLiteral("Connection ") + what)),
      ErrorArgs({what}),
      Error(ErrorKind::connection) {}

CorruptedPacketError::CorruptedPacketError(const QString& what)
    : std::runtime_error(utf8(QStringLiteral("Received corrupted packet. ") + what)),
      ErrorArgs({what}),
      Error(ErrorKind::protocol) {}

ManagementError::ManagementError(int errcode)
    : std::runtime_error(
          utf8(QStringLiteral("Recevied packet with management error %1").arg(errcode))),
      ErrorArgs({errcode}),
      Error(ErrorKind::unit_error) {}

BusinessError::BusinessError(int errcode)
    : std::runtime_error(
          utf8(QStringLiteral("Received packet with business error %1").arg(errcode))),
      ErrorArgs({errcode}),
      Error(ErrorKind::unit_error) {}

// The two-argument arg() fills both places in one pass, so a path that itself contains "%2" is
// kept as it is.
TransactionFileError::TransactionFileError(const QString& path, const QString& what)
    : std::runtime_error(utf8(QStringLiteral("File %1 %2").arg(path, what))),
      ErrorArgs({path, what}),
      Error(ErrorKind::file) {}

InputChangedError::InputChangedError(const QString& name, const QString& what)
    : std::runtime_error(
          utf8(QStringLiteral("The image %1 changed while it was being sent: %2").arg(name, what))),
      ErrorArgs({name, what}),
      Error(ErrorKind::image_changed) {}

// The number goes in first, so a place marker inside the text is not substituted.
TransactionError::TransactionError(qint64 tid, const QString& what)
    : std::runtime_error(utf8(QStringLiteral("Transaction %1 %2").arg(tid).arg(what))),
      ErrorArgs({tid, what}),
      Error(ErrorKind::protocol) {}

ChecksumError::ChecksumError(const QString& subject, uint32_t peer, uint32_t local)
    : std::runtime_error(utf8(QStringLiteral("Checksum mismatched for %1, %2 != %3")
                                  .arg(subject, crc32_text(peer), crc32_text(local)))),
      ErrorArgs({subject, QVariant::fromValue<quint32>(peer), QVariant::fromValue<quint32>(local)}),
      Error(ErrorKind::protocol) {}

QSNSizeError::QSNSizeError(const QString& direction, qint64 size)
    : std::runtime_error(
          utf8(QStringLiteral("%1 QSN packet with illegal size %2").arg(direction).arg(size))),
      ErrorArgs({direction, size}),
      Error(ErrorKind::protocol) {}

// Carries a code as the two unit errors above do, but counts as a protocol failure.
QSNHeaderError::QSNHeaderError(int errcode)
    : std::runtime_error(utf8(QStringLiteral("Received QSN packet with error %1").arg(errcode))),
      ErrorArgs({errcode}),
      Error(ErrorKind::protocol) {}

}  // namespace qrxv2
