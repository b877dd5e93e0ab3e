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

// True in the child, where the current test's body runs.
bool in_private_network();

// Runs the current test again in a private network namespace with a fresh data folder (so the
// SSH known-hosts store starts empty) and waits for it.
ChildRun rerun_in_private_network();

// The console lines without those of the host-name lookup, whose order against the others
// depends on thread timing.
QStringList without_lookup_lines(const QStringList& console);
// How many lookup lines there are.
int lookup_line_count(const QStringList& console);

// The directory for screenshots of the login window (created on demand).
QString screenshot_path(const QString& name);

}  // namespace login_test

// The first statement of a test that must run in a private network namespace. In the parent it
// runs the child, skips when namespaces are unavailable, asserts the child's success, hands its
// console lines to the given check and returns; in the child it does nothing, and the body follows.
#define LOGIN_TEST_IN_PRIVATE_NETWORK(...)                                           \
    do {                                                                               \
        if (!login_test::in_private_network()) {                                       \
            const login_test::ChildRun child = login_test::rerun_in_private_network(); \
            if (!child.skip_reason.isEmpty()) {                                        \
                GTEST_SKIP() << child.skip_reason.toStdString();                       \
            }                                                                          \
            ASSERT_EQ(child.exit_code, 0) << child.output.toStdString();               \
            (__VA_ARGS__)(child.console);                                                    \
            return;                                                                    \
        }                                                                              \
    } while (false)
