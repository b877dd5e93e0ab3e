#pragma once
// Login tests talk to a simulated mesh by real broadcast on UDP port 20002, and the login window
// starts a discovery (and a host-name lookup) as soon as it is built. So every test that builds
// one runs in a private network namespace: the test starts its own executable again under
// `unshare -rn`, filtered to itself, where only loopback exists (and carries the default route,
// so a broadcast reaches the simulator). The test body runs in that child; the parent checks the
// child's exit status and console lines.
#include <QString>
#include <QStringList>

namespace login_test {

struct ChildRun {
    QString skip_reason;  // set when namespaces are not available here
    int exit_code = -1;
    QStringList console;  // the child's standard output without the test framework's lines
    QString output;       // everything the child wrote, for failure messages
};

// Whether the mesh's management host name resolves in the child (to MESH_HOST_ADDRESS, from its
// own hosts file). Nothing else resolves there: its name server is a loopback port where nobody
// listens, so no lookup leaves the namespace or waits for a time-out.
enum class MeshName { known, unknown };
inline constexpr char MESH_HOST_ADDRESS[] = "10.20.30.1";
inline constexpr char MESH_BROADCAST_ADDRESS[] = "10.20.30.255";

// True in the child, where the current test's body runs.
bool in_private_network();

// Runs the current test again in a private network namespace with a fresh data folder (so the
// SSH known-hosts store starts empty) and waits for it.
ChildRun rerun_in_private_network(MeshName mesh_name = MeshName::known);

// The console lines without those of the host-name lookup, whose order against the others
// depends on thread timing.
QStringList without_lookup_lines(const QStringList& console);
// The lookup lines alone.
QStringList lookup_lines(const QStringList& console);

// Collects every message that Qt emits (from any thread) while it lives.
class QtMessageLog {
public:
    QtMessageLog();
    ~QtMessageLog();
    QtMessageLog(const QtMessageLog&) = delete;
    QtMessageLog& operator=(const QtMessageLog&) = delete;
    QStringList messages() const;
};

// The directory for screenshots of the login window (created on demand).
QString screenshot_path(const QString& name);

}  // namespace login_test

// The first statement of a test that must run in a private network namespace (where the mesh
// name is known, or as given with the _WITH form). In the parent it runs the child, skips when
// namespaces are unavailable, asserts the child's success, hands its console lines to the given
// check and returns; in the child it does nothing, and the body follows.
#define LOGIN_TEST_IN_PRIVATE_NETWORK(...) \
    LOGIN_TEST_IN_PRIVATE_NETWORK_WITH(login_test::MeshName::known, __VA_ARGS__)

#define LOGIN_TEST_IN_PRIVATE_NETWORK_WITH(mesh_name, ...)                                      \
    do {                                                                                        \
        if (!login_test::in_private_network()) {                                                \
            const login_test::ChildRun child = login_test::rerun_in_private_network(mesh_name); \
            if (!child.skip_reason.isEmpty()) {                                                 \
                GTEST_SKIP() << child.skip_reason.toStdString();                                \
            }                                                                                   \
            ASSERT_EQ(child.exit_code, 0) << child.output.toStdString();                        \
            (__VA_ARGS__)(child.console);                                                       \
            return;                                                                             \
        }                                                                                       \
    } while (false)
