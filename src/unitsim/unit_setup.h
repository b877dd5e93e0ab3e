#pragma once
// Turns a unit's mesh description into the settings of its SSH server and management service.
// Besides the keys every unit has, two are read here:
//   "reboot_seconds": 3    how long the unit is away after a firmware upgrade (0 allowed)
//   "tcp_port": 20002      also serve the management service on this plain TCP port
// A unit without "qrx_port" announces 22 and serves SSH there only when that port is free.
#include "mesh_config.h"
#include "unit_services.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

namespace unitsim {

inline constexpr double DEFAULT_REBOOT_SECONDS = 3.0;

// Throws MeshConfigError naming the unit and the key at fault.
UnitServiceConfig make_service_config(const UnitSpec& described, const QString& unit_state_dir,
                                      const QHostAddress& address);

}  // namespace unitsim
