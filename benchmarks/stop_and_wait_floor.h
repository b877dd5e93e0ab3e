#pragma once
// The pace of any stop-and-wait exchange on this machine, whatever speaks it: plain TCP on
// loopback, a request of one upload packet's size answered by a short packet, the next request
// sent only once the answer is in, both sides blocking in their reads as the assistant and a
// unit do. No SSH, no file, no checksum: the ceiling of an upload that waits for every chunk.
namespace bench {

struct StopAndWaitFloor {
    double round_trip_seconds;  // median
    double payload_bytes_per_second;
};

// Throws std::runtime_error when loopback sockets cannot be made.
StopAndWaitFloor measure_stop_and_wait_floor(int request_size, int answer_size, int payload_size,
                                             int round_trips);

}  // namespace bench
