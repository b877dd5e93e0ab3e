#include "simulated_unit.h"

#include "event_log.h"

#include <QDir>
#include <stdexcept>

namespace unitsim {

SimulatedUnit::SimulatedUnit(UnitSettings settings)
    : settings_(std::move(settings)),
      status_(QDir(settings_.state_dir).filePath(QStringLiteral("status.json")), settings_.name) {
    // The name is a folder name; it must not lead out of the simulator's state folder.
    const QString& name = settings_.name;
    if (name.isEmpty() || name == "." || name == ".." || name.contains('/') ||
        name.contains('\\')) {
        throw std::runtime_error(
            QStringLiteral("unit name \"%1\" cannot name a state folder").arg(name).toStdString());
    }
    if (!QDir().mkpath(settings_.state_dir)) {
        throw std::runtime_error(
            QStringLiteral("cannot make state folder %1").arg(settings_.state_dir).toStdString());
    }
    status_.write(UploadStatus{});
}

QString SimulatedUnit::firmware_path() const {
    return QDir(settings_.state_dir).filePath(QStringLiteral("firmware.bin"));
}

QString SimulatedUnit::host_key_path() const {
    return QDir(settings_.state_dir).filePath(QStringLiteral("host_key"));
}

void SimulatedUnit::reboot() {
    // Away first, then said: whoever reads the line finds the unit already gone.
    power_.reboot_for(settings_.reboot_time);
    log(QStringLiteral("rebooting for %1 ms").arg(settings_.reboot_time.count()));
}

void SimulatedUnit::log(const QString& event) const {
    log_event(settings_.name + ": " + event);
}

}  // namespace unitsim
