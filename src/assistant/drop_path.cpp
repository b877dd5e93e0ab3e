/*
 * Reduces dropped text to its last non-empty line and decodes that as a URL only when it starts
 * with "file:".
 */
#include "drop_path.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

namespace assistant {

PathStyle native_path_style() {
#ifdef Q_OS_WIN
    return PathStyle::Windows;
#else
    return PathStyle::Posix;
#endif
}

QString local_path_from_drop(const QString& dropped_text, PathStyle style) {
    // A run of breaks counts as one separator, so "a\r\nb\r\n" gives just "a" and "b".
    const QStringList lines =
        dropped_text.split(QRegularExpression(QStringLiteral("[\r\n]+")), Qt::SkipEmptyParts);
    const QString address = lines.isEmpty() ? QString() : lines.last().trimmed();
    if (!address.startsWith(QStringLiteral("file:"), Qt::CaseInsensitive))
        return address;

    QString path = QUrl(address).toLocalFile();
    // "/C:/fw" is how a drive path reads inside an address; Windows itself writes "C:/fw".
    static const QRegularExpression drive_path(QStringLiteral("^/[A-Za-z]:(/|$)"));
    // In the Windows style "/C:/fw" loses its first character, while "/home/u" does not match and
    // stays whole.
    if (style == PathStyle::Windows && drive_path.match(path).hasMatch())
        path.remove(0, 1);
    return path;
}

}  // namespace assistant
