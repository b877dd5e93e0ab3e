#pragma once
// Where the programs of this system keep the units' SSH host keys. The assistant and the
// command-line updater share one store, so a unit met by one is known to the other.
#include "qrx_tools/qrxv2/proto/qrx/known_hosts.h"

#include <QString>

namespace wizard {

// The folder of the user's application-data folder that holds the store.
inline constexpr const char* KNOWN_HOSTS_FOLDER = "sarn-k7-update-assistant";

inline QString known_hosts_path() {
    return qrxv2::KnownHostsStore::path_in_user_data(QLatin1String(KNOWN_HOSTS_FOLDER));
}

// Points the library at the shared store; each program's main calls it first.
inline void use_shared_known_hosts() {
    qrxv2::set_known_hosts_path(known_hosts_path());
}

}  // namespace wizard
