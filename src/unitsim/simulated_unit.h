#pragma once
// What every connection to one simulated unit shares: its settings, its state folder, its status
// file and whether it is rebooting.
#include "faults.h"
#include "status_file.h"
#include "unit_power.h"

#include <QString>
#include <atomic>
#include <chrono>

namespace unitsim {

struct UnitSettings {
    QString name;       // also the name of its state folder
    QString state_dir;  // <simulator state folder>/<name>
    QString user;       // SSH user name: lower-case SHA-1 hex of the owner's e-mail
    QString password;   // the owner's password; never logged
    UnitFaults faults;
    std::chrono::milliseconds reboot_time{3000};
};

class SimulatedUnit {
public:
    // Makes the state folder when missing and resets the status file to "idle";
    // throws std::runtime_error when the folder cannot be made.
    explicit SimulatedUnit(UnitSettings settings);
    SimulatedUnit(const SimulatedUnit&) = delete;
    SimulatedUnit& operator=(const SimulatedUnit&) = delete;

    const UnitSettings& settings() const { return settings_; }
    const QString& name() const { return settings_.name; }
    const UnitFaults& faults() const { return settings_.faults; }
    // Counts a new connection and gives the faults it shows ("times" limits them).
    UnitFaults connection_faults() { return settings_.faults.for_connection(++connections_); }
    StatusFile& status() { return status_; }
    UnitPower& power() { return power_; }

    QString firmware_path() const;  // the last image installed
    QString host_key_path() const;

    // Goes away for the configured reboot time (no SSH, no discovery answers).
    void reboot();

    // "<name>: <event>" on standard output.
    void log(const QString& event) const;

private:
    UnitSettings settings_;
    StatusFile status_;
    UnitPower power_;
    std::atomic<int> connections_{0};
};

}  // namespace unitsim
