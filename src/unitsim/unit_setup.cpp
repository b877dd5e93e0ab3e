#include "unit_setup.h"

#include "faults.h"

#include <QCryptographicHash>
#include <QJsonValue>
#include <cmath>

namespace unitsim {

namespace {

[[noreturn]] void fail(const UnitSpec& described, const QString& what) {
    throw MeshConfigError(
        QStringLiteral("unit \"%1\": %2").arg(described.name, what).toStdString());
}

}  // namespace

UnitServiceConfig make_service_config(const UnitSpec& described, const QString& unit_state_dir,
                                      const QHostAddress& address) {
    UnitServiceConfig config;
    UnitSettings& s = config.settings;
    s.name = described.name;
    s.state_dir = unit_state_dir;
    s.user = QString::fromLatin1(
        QCryptographicHash::hash(described.owner_email.toUtf8(), QCryptographicHash::Sha1).toHex());
    s.password = described.password;
    try {
        s.faults = UnitFaults::from_json(described.faults);
    } catch (const FaultConfigError& e) {
        fail(described, QString::fromUtf8(e.what()));
    }

    const QJsonValue reboot = described.raw.value(QLatin1String("reboot_seconds"));
    if (!reboot.isUndefined()) {
        const double seconds = reboot.toDouble(-1);
        if (!reboot.isDouble() || seconds < 0 || seconds > 3600) {
            fail(described,
                 QStringLiteral("\"reboot_seconds\" is not a number of seconds from 0 to 3600"));
        }
        s.reboot_time = std::chrono::milliseconds(qint64(std::llround(seconds * 1000)));
    } else {
        s.reboot_time = std::chrono::milliseconds(qint64(DEFAULT_REBOOT_SECONDS * 1000));
    }

    const QJsonValue tcp = described.raw.value(QLatin1String("tcp_port"));
    if (!tcp.isUndefined()) {
        const double port = tcp.toDouble(-1);
        if (!tcp.isDouble() || port < 0 || port > 65535 || port != std::floor(port)) {
            fail(described, QStringLiteral("\"tcp_port\" is not a port number"));
        }
        config.tcp_port = quint16(port);
    }

    config.address = address;
    config.ssh_port = quint16(described.qrx_port);
    config.ssh_port_required = described.raw.contains(QLatin1String("qrx_port"));
    return config;
}

}  // namespace unitsim
