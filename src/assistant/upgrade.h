#pragma once
// The firmware upload of one unit, and the process-wide counters of the update run.
#include <QString>
#include <atomic>

namespace assistant {

// Uploads that have finished (reply received and parsed). Never reset: one run per process.
extern std::atomic<int> upgrade_finished_num;
// 1 while the main unit still waits for its upload; set at the start of the run, cleared by the
// ticker when it starts the main unit's upload.
extern std::atomic<int> upgrade_fap;

// Opens a management session to the unit, pushes the whole firmware file of the wizard state and
// parses the unit's JSON reply. Prints its console lines; a failure is reported on standard error
// and ends the upload without counting it. Returns whether the upload finished.
bool upgrade_sarn(const QString& device_ip, int qrx_port);

}  // namespace assistant
