#pragma once
// The discovery runs of the wizard, aimed at the state's discovery address (and, when that is
// the limited broadcast address, at every interface that can broadcast): finding the main unit,
// and collecting every unit. They print nothing: each returns what it found with the run's
// report (queries sent, interfaces queried, skipped datagrams, the interface of each unit), for
// the front ends to show.
#include "wizard/global_vars.h"

#include "qrx_tools/qrxv2/proto/qsn/client.h"
#include "qrx_tools/qrxv2/proto/qsn/discovery_report.h"
#include "qrx_tools/qrxv2/proto/qsn/local_networks.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace wizard {

inline constexpr double DISCOVERY_TIMEOUT_SECONDS = 2;

using qrxv2::AnsweringUnit;
using qrxv2::DiscoveryReport;
using qrxv2::SkippedDatagram;
using qrxv2::UnknownInterfaceError;

// How a run is aimed.
struct DiscoverySettings {
    std::optional<int> port;  // absent or 0: the discovery port
    double silence_seconds = DISCOVERY_TIMEOUT_SECONDS;
    // Only these interfaces' broadcast addresses are queried, not the state's discovery address;
    // a name that no interface able to broadcast carries throws UnknownInterfaceError.
    std::optional<QStringList> interfaces;
    // How many times the query goes out; a single round suits a watch that must see a unit gone.
    int query_rounds = qrxv2::QSNClient::QUERY_ROUNDS;
    // Tests aim a run at networks of their own; absent: this computer's.
    std::optional<qrxv2::LocalNetworks> networks;
};

// The assistant's option that aims every discovery run at one address instead of the local
// networks' broadcast: a simulated mesh on this computer is asked on 127.0.0.1, since a unit on
// loopback is heard only when the query goes out on loopback.
inline constexpr const char* DISCOVERY_ADDRESS_OPTION = "--discovery-address";
// Sets the state's discovery address when the program's arguments give the option; false (and
// nothing set) when its value is not a dotted IPv4 address.
bool take_discovery_address(GlobalVars& state, const QStringList& arguments);

// The names `DiscoverySettings::interfaces` takes: this computer's interfaces that are up, not
// loopback and can broadcast.
QStringList discovery_interface_names();

struct MainUnitSearch {
    std::optional<qrxv2::UnitInfo> main_unit;  // also stored in `fap_info`
    DiscoveryReport report;
};

// Find-master mode: reads replies until the supported main unit answers and stores it in
// `fap_info` (the discovery itself stores its owner, and a main unit of another model met on the
// way). With `wanted_owner` (the MD5 hex of the typed e-mail), the supported main unit of that
// owner; when none answers before the run ends, the first supported main unit met. Nothing when
// no supported main unit answered before the network stayed silent.
MainUnitSearch search_main_unit(GlobalVars& state, const DiscoverySettings& settings = {},
                                const std::optional<QString>& wanted_owner = std::nullopt);

struct UnitCollection {
    QList<QByteArray> replies;  // this run's distinct usable replies (also in `scan_result_arr`)
    DiscoveryReport report;
};

// Collect mode: stores every distinct usable reply in `scan_result_arr` until the network stays
// silent for the time-out, and returns them.
UnitCollection collect_replies(GlobalVars& state, const DiscoverySettings& settings = {});

// The start-up discovery's form of search_main_unit: throws compat::TimeoutError when no
// supported main unit answered.
void find_main_unit(GlobalVars& state, std::optional<int> port = std::nullopt,
                    double timeout_seconds = DISCOVERY_TIMEOUT_SECONDS);

// collect_replies with a port and a silence.
UnitCollection collect_units(GlobalVars& state, std::optional<int> port = std::nullopt,
                             double timeout_seconds = DISCOVERY_TIMEOUT_SECONDS);

// One console line per skipped sender: "skipped a discovery datagram from <sender>: <reason>",
// with the count when the sender sent more than one; and the unit limit, once.
QStringList skipped_datagram_lines(const DiscoveryReport& report);

}  // namespace wizard
