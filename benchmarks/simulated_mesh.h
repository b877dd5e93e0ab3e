#pragma once
// A simulated mesh of K7 units on loopback for the benchmarks, each on a free SSH port, with
// the uploads' outcome readable from each unit's state folder.
#include "support/qrx_env.h"
#include "support/unitsim_process.h"

#include <QJsonObject>
#include <QString>
#include <map>
#include <memory>

namespace bench {

inline const QString LOOPBACK = QStringLiteral("127.0.0.1");
inline const QString OWNER_EMAIL = QStringLiteral("owner@example.com");
inline const QString OWNER_PASSWORD = QStringLiteral("bench-mesh-password");
// The SSH user: lower-case SHA-1 hex of the owner's e-mail.
QString owner_user();

class SimulatedMesh {
public:
    // One main unit ("unit0") and count - 1 satellites; `more` adds keys to every unit; the last
    // `missing_first_query` units miss the first discovery query.
    explicit SimulatedMesh(int count, const QJsonObject& more = {},
                           test::UnitsimOptions options = {}, int missing_first_query = 0);

    quint16 ssh_port(const QString& unit) const { return ssh_ports_.at(unit); }
    quint16 discovery_port() const { return sim_.discovery_port(); }
    test::UnitsimProcess& sim() { return sim_; }
    QString unit_file(const QString& unit, const QString& name) const;
    // True when the unit's status file says "installed" with the image's size and CRC-32, and
    // its stored image has them too.
    bool holds_intact(const QString& unit, qint64 size, uint32_t crc) const;

private:
    test::UnitsimProcess sim_;
    std::map<QString, quint16> ssh_ports_;
};

}  // namespace bench
