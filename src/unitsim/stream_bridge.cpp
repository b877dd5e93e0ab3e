#include "stream_bridge.h"

#include <QFileInfo>

namespace unitsim {

namespace {
// How often a waiting connection looks at the stop flag.
constexpr std::chrono::milliseconds POLL_STEP{100};
constexpr qint64 READ_BLOCK = 16384;
// How often a held answer looks for its release file.
constexpr std::chrono::milliseconds HOLD_POLL{5};

// False when the stream broke or the simulator stops in the middle of a dripped answer.
bool write_answer(ByteStream& stream, const Answer& answer, const StopFlag& stop) {
    if (answer.drip.count() <= 0)
        return stream.write_all(answer.bytes);
    // One wait before each byte: a 5-byte answer with a 20 ms drip takes at least 100 ms.
    for (int i = 0; i < answer.bytes.size(); ++i) {
        if (stop.wait_for(answer.drip) || !stream.write_all(answer.bytes.mid(i, 1)))
            return false;
    }
    return true;
}
}  // namespace

void serve_stream(ByteStream& stream, ManagementService& service, SimulatedUnit& unit,
                  const StopFlag& stop, std::chrono::milliseconds idle_limit) {
    using Clock = std::chrono::steady_clock;
    char buf[READ_BLOCK];
    auto last_heard = Clock::now();
    while (!stop.stop_requested() && !service.wants_close()) {
        const std::optional<qint64> got = stream.read(buf, READ_BLOCK, POLL_STEP);
        if (!got)
            break;
        if (*got == 0) {
            if (Clock::now() - last_heard > idle_limit) {
                unit.log(QStringLiteral("client idle for too long, closing"));
                break;
            }
            continue;
        }
        last_heard = Clock::now();
        service.feed(buf, *got);
        for (const Answer& answer : service.take_answers()) {
            if (answer.delay.count() > 0 && stop.wait_for(answer.delay))
                break;
            if (!answer.hold_until.isEmpty()) {
                const auto limit = Clock::now() + UnitFaults::HOLD_LIMIT;
                while (!QFileInfo::exists(answer.hold_until) && Clock::now() < limit)
                    if (stop.wait_for(HOLD_POLL))
                        break;
                unit.log(QStringLiteral("fault: hold released"));
            }
            if (!write_answer(stream, answer, stop)) {
                service.stream_ended();
                return;
            }
            if (answer.reboot_after)
                unit.reboot();
        }
    }
    service.stream_ended();
}

}  // namespace unitsim
