// Network namespaces are a Linux facility; elsewhere the tests that need one are skipped.
#include "support/private_network.h"

#include "support/namespace_rerun.h"

#include <cstdio>

namespace test {

namespace {
const QString INSIDE_VARIABLE = QStringLiteral("SARN_INSIDE_PRIVATE_NETWORK");
// Brings the namespace's loopback up and routes everything (broadcasts included) through it.
const QString NETWORK_SETUP =
    QStringLiteral("ip link set lo up && ip route add default dev lo && exec \"$@\"");
constexpr int RUN_TIMEOUT_MS = 10 * 60 * 1000;
}  // namespace

bool inside_private_network() {
    return qEnvironmentVariableIsSet(INSIDE_VARIABLE.toLatin1().constData());
}

PrivateNetworkRun rerun_in_private_network() {
    const NamespaceSetup setup{
        {QStringLiteral("-rn")}, NETWORK_SETUP, {}, environment_with_tools()};
    PrivateNetworkRun run;
    run.reason = namespace_unavailable_reason(setup);
    if (!run.reason.isEmpty()) {
        run.reason = QStringLiteral("private network namespaces are not available here (") +
                     run.reason + QLatin1Char(')');
        return run;
    }
    run.available = true;
    const NamespaceRun copy =
        rerun_current_test(setup, INSIDE_VARIABLE, QStringLiteral("1"), RUN_TIMEOUT_MS);
    run.output = copy.output;
    run.exit_code = copy.exit_code;
    // Relay what the copy printed (measurements included) into this test's log.
    std::fputs(run.output.toUtf8().constData(), stdout);
    std::fflush(stdout);
    return run;
}

}  // namespace test
