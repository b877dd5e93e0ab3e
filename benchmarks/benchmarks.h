#pragma once
// The benchmarks. Each measures its figures within one run and adds them to the report.
#include "report.h"

namespace bench {

// crc32_file of an image against the upload of that image to one unit: the checksum's share.
void crc32_share_of_upload(Report& report);
// One unit's upload over SSH on loopback against OpenSSH's scp of the same file, with the
// ciphers that each side negotiated and what other ciphers give our upload.
void single_upload_against_scp(Report& report);
// Eight units at once against one unit.
void eight_units_at_once(Report& report);
// Peak resident size of the client uploading a 1 GiB image.
void client_memory(Report& report);
// Peak resident size of the whole assistant during a run against eight units.
void assistant_memory(Report& report);
// A collect run over a simulated mesh of 200 units.
void discovery_scale(Report& report);
// Eight satellites, then the main unit, through a relay that adds a round-trip delay, against
// one chunk per round trip.
void mesh_update_over_delay(Report& report);
// The command-line updater: 100 satellites, then the main unit, 32 uploads at once, against its
// run against the main unit alone; its peak memory and threads.
void mesh_update_at_scale(Report& report);
// The command-line updater's peak memory during a scan flooded with malformed replies, against
// the same scan flooded with valid ones.
void scan_flood_memory(Report& report);

}  // namespace bench
