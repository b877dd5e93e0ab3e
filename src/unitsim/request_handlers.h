#pragma once
// What the unit does with one management request: it takes the pushed data chunk by chunk and,
// once the client pulls, makes the reply. One handler per transaction.
#include "image_receiver.h"
#include "simulated_unit.h"

#include <QByteArray>
#include <cstdint>
#include <memory>
#include <optional>

namespace unitsim {

struct HandlerReply {
    QByteArray body;            // the reply data the client pulls
    int business_error = 0;     // non-zero: no reply data, the answer carries this code instead
    bool reboot_after = false;  // the unit reboots once the reply has been sent
};

class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    // The totals the client announced with its first packet.
    virtual void begin(qint64 total_size, uint32_t total_checksum) = 0;
    virtual void take(const char* data, qint64 count) = 0;
    virtual HandlerReply finish() = 0;
    // The connection ended before finish(): drop whatever was half done.
    virtual void abandon() {}
};

// The session token a connection holds; TOKEN_NEW sets it, TOKEN_VER checks and renews it.
struct SessionToken {
    QByteArray value;
};

// Picks the handler for an opcode; `faults` are those of the connection.
std::unique_ptr<RequestHandler> make_request_handler(uint16_t opcode, SimulatedUnit& unit,
                                                     SessionToken& token, const UnitFaults& faults);

}  // namespace unitsim
