#include "wizard/discovery_runs.h"

#include "wizard/unit_reading.h"

#include "qrx_tools/qrxv2/application.h"
#include "qrx_tools/qrxv2/proto/qsn/packet.h"

#include <QJsonArray>

namespace wizard {

namespace {
const QJsonValue EMPTY_QUERY{QJsonArray()};  // goes out as the payload "[]"
}  // namespace

void find_main_unit(GlobalVars& state, std::optional<int> port, double timeout_seconds) {
    std::optional<QString> reply;
    {
        // The facade also closes when it goes out of scope, on the error path too.
        qrxv2::QSNApplication discovery(state.sarn_bcast_ip(), port, timeout_seconds, &state);
        reply = discovery.request(qrxv2::qsn::OPCODE_DISCOVER, EMPTY_QUERY);
        discovery.close();
    }
    if (const auto unit = main_unit_of(reply))
        state.set_fap_info(*unit);
}

void collect_units(GlobalVars& state, std::optional<int> port, double timeout_seconds) {
    qrxv2::QSNApplication discovery(state.sarn_bcast_ip(), port, timeout_seconds, &state);
    discovery.request(qrxv2::qsn::OPCODE_DISCOVER, EMPTY_QUERY, std::nullopt, std::nullopt, 1);
    discovery.close();
}

}  // namespace wizard
