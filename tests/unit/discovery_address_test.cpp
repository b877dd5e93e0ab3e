// The assistant's --discovery-address: it aims every discovery run at one address, and a value
// that is not a dotted IPv4 address is refused without touching the state.
#include <gtest/gtest.h>

#include "wizard/discovery_runs.h"
#include "wizard/global_vars.h"

#include <QStringList>

TEST(DiscoveryAddress, TheOptionAimsTheStateOrIsRefused) {
    const QString BROADCAST = QStringLiteral("255.255.255.255");
    const struct {
        const char* name;
        QStringList arguments;
        bool taken;
        QString address;
    } rows[] = {
        {"no option", {"assistant"}, true, BROADCAST},
        {"loopback", {"assistant", "--discovery-address", "127.0.0.1"}, true, "127.0.0.1"},
        {"no value", {"assistant", "--discovery-address"}, false, BROADCAST},
        {"a name", {"assistant", "--discovery-address", "mesh.home.arpa"}, false, BROADCAST},
        {"out of range", {"assistant", "--discovery-address", "10.0.0.256"}, false, BROADCAST},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        wizard::GlobalVars state;
        EXPECT_EQ(wizard::take_discovery_address(state, row.arguments), row.taken);
        EXPECT_EQ(state.sarn_bcast_ip(), row.address);
    }
}
