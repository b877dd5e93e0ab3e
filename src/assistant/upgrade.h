#pragma once
// The firmware upload of one unit as the update run makes it, and the run's process-wide counters.
#include "wizard/update_plan.h"

#include <QString>
#include <atomic>

namespace assistant {

// Uploads that have finished (reply received and parsed). Never reset: one run per process.
extern std::atomic<int> upgrade_finished_num;
// 1 while the main unit still waits for its upload; set at the start of the run, cleared by the
// ticker when it starts the main unit's upload.
extern std::atomic<int> upgrade_fap;

// Uploads the wizard state's firmware file to one unit with the proven account and prints its
// console lines; a failure is reported on standard error and ends the upload without counting it.
// `outcome` (when given) receives how the upload ended before the counter counts it, so that a
// run that ends on the count never sees a finished unit as still running.
wizard::UploadOutcome upgrade_sarn(const QString& device_ip, int qrx_port,
                                   std::atomic<wizard::UploadOutcome>* outcome = nullptr);

}  // namespace assistant
