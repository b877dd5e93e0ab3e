#include "wizard/mesh_name_lookup.h"

#include <QHostAddress>
#include <QHostInfo>

namespace wizard {

QString mesh_name_lookup_line(const QString& host_name) {
    const QHostInfo info = QHostInfo::fromName(host_name);
    if (info.error() == QHostInfo::NoError) {
        for (const QHostAddress& candidate : info.addresses()) {
            if (candidate.protocol() == QAbstractSocket::IPv4Protocol) {
                const QString address = candidate.toString();
                return address.left(address.lastIndexOf(QLatin1Char('.')) + 1) +
                       QStringLiteral("255");
            }
        }
    }
    return QStringLiteral("find broadcast timeout");
}

}  // namespace wizard
