#include "wizard/discovery_runs.h"

#include "wizard/terminal_text.h"

#include "wizard/unit_reading.h"

#include "qrx_tools/qrxv2/application.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "qrx_tools/qrxv2/proto/qsn/client.h"
#include "qrx_tools/qrxv2/proto/qsn/packet.h"

#include <QJsonArray>

namespace wizard {

namespace {

const QJsonValue EMPTY_QUERY{QJsonArray()};  // goes out as the payload "[]"

// Must run before the request, which goes out with these settings. Without networks in the
// settings the client keeps its own.
void aim(qrxv2::QSNApplication& discovery, const DiscoverySettings& settings) {
    discovery.client().set_interfaces(settings.interfaces);
    discovery.client().set_query_rounds(settings.query_rounds);
    if (settings.networks)
        discovery.client().set_local_networks(*settings.networks);
}

}  // namespace

bool take_discovery_address(GlobalVars& state, const QStringList& arguments) {
    const int at = arguments.indexOf(QLatin1String(DISCOVERY_ADDRESS_OPTION));
    if (at < 0)
        return true;
    if (at + 1 >= arguments.size() || !qrxv2::parse_dotted_ipv4(arguments[at + 1]))
        return false;
    state.set_sarn_bcast_ip(arguments[at + 1]);
    return true;
}

QStringList discovery_interface_names() {
    return qrxv2::LocalNetworks::of_this_computer().broadcast_interface_names();
}

MainUnitSearch search_main_unit(GlobalVars& state, const DiscoverySettings& settings,
                                const std::optional<QString>& wanted_owner) {
    MainUnitSearch search;
    std::optional<QString> reply;
    {
        // The facade also closes when it goes out of scope, on the error path too.
        qrxv2::QSNApplication discovery(state.sarn_bcast_ip(), settings.port,
                                        settings.silence_seconds, &state);
        aim(discovery, settings);
        discovery.client().set_wanted_owner(wanted_owner);
        // A second unit that claims the same owner must be heard, not raced.
        discovery.client().set_listen_to_end(true);
        try {
            reply = discovery.request(qrxv2::qsn::OPCODE_DISCOVER, EMPTY_QUERY);
        } catch (const qrxv2::compat::TimeoutError&) {
            // No supported main unit before the network fell silent.
        }
        search.report = discovery.report();
        discovery.close();
    }
    QList<AnsweringUnit> heard;
    for (const AnsweringUnit& unit : search.report.units) {
        if (unit.supported)
            heard.append(unit);
    }
    state.set_main_units_heard(heard);
    if (reply) {
        search.main_unit = main_unit_of(reply);
        if (search.main_unit)
            state.set_fap_info(*search.main_unit);
    }
    return search;
}

UnitCollection collect_replies(GlobalVars& state, const DiscoverySettings& settings) {
    UnitCollection collection;
    qrxv2::QSNApplication discovery(state.sarn_bcast_ip(), settings.port, settings.silence_seconds,
                                    &state);
    aim(discovery, settings);
    try {
        discovery.request(qrxv2::qsn::OPCODE_DISCOVER, EMPTY_QUERY, std::nullopt, std::nullopt, 1);
    } catch (const qrxv2::compat::TimeoutError&) {
        // The network fell silent: a collection's normal end.
    }
    collection.report = discovery.report();
    discovery.close();
    // The replies are taken from this run's report, not from the state's list, which also holds
    // those of earlier runs.
    for (const AnsweringUnit& unit : collection.report.units) collection.replies.append(unit.reply);
    return collection;
}

void find_main_unit(GlobalVars& state, std::optional<int> port, double timeout_seconds) {
    DiscoverySettings settings;
    settings.port = port;
    settings.silence_seconds = timeout_seconds;
    // The unit itself reaches the caller through the state; the report is dropped.
    if (!search_main_unit(state, settings).main_unit)
        throw qrxv2::compat::TimeoutError("no main unit of the supported model answered");
}

UnitCollection collect_units(GlobalVars& state, std::optional<int> port, double timeout_seconds) {
    DiscoverySettings settings;
    settings.port = port;
    settings.silence_seconds = timeout_seconds;
    return collect_replies(state, settings);
}

QStringList skipped_datagram_lines(const DiscoveryReport& report) {
    QStringList lines;
    for (const SkippedDatagram& s : report.skipped) {
        // A reason may quote what the sender wrote: never raw on a console.
        QString line = QStringLiteral("skipped a discovery datagram from ") +
                       terminal_safe(s.sender) + QStringLiteral(": ") + terminal_safe(s.reason);
        // The count is filled into its own text before it is joined on, so a "%1" in the sender's
        // reason stays as it is. A count of 3 adds " (3 datagrams)", a count of 1 adds nothing.
        if (s.count > 1)
            line += QStringLiteral(" (%1 datagrams)").arg(s.count);
        lines.append(line);
    }
    return lines;
}

}  // namespace wizard
