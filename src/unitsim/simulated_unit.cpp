#include "simulated_unit.h"

#include "event_log.h"

#include <QDir>
#include <stdexcept>

namespace unitsim {

SimulatedUnit::SimulatedUnit(UnitSettings settings)
    : settings_(std::move(settings)),
      status_(QDir(settings_.state_dir).filePath(QStringLiteral("status.json")), settings_.name) {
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
    log(QStringLiteral("rebooting for %1 ms").arg(settings_.reboot_time.count()));
    power_.reboot_for(settings_.reboot_time);
}

void SimulatedUnit::log(const QString& event) const { log_event(settings_.name + ": " + event); }

}  // namespace unitsim
