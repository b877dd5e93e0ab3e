#pragma once
// Runs one connection's management service over a byte stream (an SSH channel or a TCP
// connection) until the client goes, the service gives up, or the simulator stops.
#include "management_service.h"
#include "simulated_unit.h"
#include "stop_flag.h"

#include <QByteArray>
#include <chrono>
#include <optional>

namespace unitsim {

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Waits at most `wait` for bytes: their count, 0 when none came in time, or nothing when
    // the stream has ended.
    virtual std::optional<qint64> read(char* buf, qint64 max, std::chrono::milliseconds wait) = 0;
    // False when the stream broke.
    virtual bool write_all(const QByteArray& bytes) = 0;
};

// A client that has sent nothing for this long is taken to have vanished (a pulled cable sends
// no FIN), so its thread is freed.
inline constexpr std::chrono::seconds IDLE_LIMIT{120};

void serve_stream(ByteStream& stream, ManagementService& service, SimulatedUnit& unit,
                  const StopFlag& stop, std::chrono::milliseconds idle_limit = IDLE_LIMIT);

}  // namespace unitsim
