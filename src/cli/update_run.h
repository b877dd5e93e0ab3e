#pragma once
// The commands that talk to the mesh: the scan, and the update run (find the main unit, prove the
// account, scan, upload to the satellites and then to the main unit, retry what failed for a
// passing reason, optionally watch the reboots). The rules (what is updatable, the login
// judgement, the order) are the wizard core's; this file only drives them and keeps the record.
#include "progress_display.h"
#include "report.h"

#include <QString>

#include <chrono>
#include <optional>
#include <vector>

namespace cli {

struct ScanResult {
    std::vector<UnitReport> units;
    QString interrupted;  // why the scan ended early, when a bad reply ended it
};

// Collect-mode discovery; every unit that answered, the main unit first.
ScanResult scan_mesh(double silence_seconds);

struct UpdateSettings {
    QString image;
    QString email;
    QString password;
    int retries = 2;
    int parallel = 0;  // 0: no limit
    double wait_reboot_seconds = 0;
    std::chrono::milliseconds retry_pause{1000};
};

struct UpdateResult {
    int exit_code = 0;
    bool has_report = false;  // a report exists once the account is proven and the scan ran
    ImageReport image;
    std::vector<UnitReport> units;
};

// The whole update. Messages and progress go to `display`; the report is the caller's to print.
UpdateResult run_update(const UpdateSettings& settings, ProgressDisplay& display);

}  // namespace cli
