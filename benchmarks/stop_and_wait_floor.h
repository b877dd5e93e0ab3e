#pragma once
// The pace of any stop-and-wait exchange on this machine, whatever speaks it: plain TCP on
// loopback, a request of one upload packet's size answered by a short packet, the next request
// sent only once the answer is in, both sides blocking in their reads as the assistant and a
// unit do. No SSH, no file, no checksum: the ceiling of an upload that waits for every chunk.
#include <optional>

namespace bench {

// Where the two ends run. On a virtual machine, waking a thread on another core costs far more
// than the exchange itself; on one core the wake-up is a plain switch.
enum class Placement { other_cores, one_core };

struct StopAndWaitFloor {
    double round_trip_seconds;  // median
    double payload_bytes_per_second;
};

// Throws std::runtime_error when loopback sockets cannot be made. The placement is kept only
// where threads can be pinned to cores (Linux with two cores or more); returns nothing elsewhere.
std::optional<StopAndWaitFloor> measure_stop_and_wait_floor(Placement placement, int request_size,
                                                            int answer_size, int payload_size,
                                                            int round_trips);

}  // namespace bench
