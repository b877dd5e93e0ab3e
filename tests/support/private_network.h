#pragma once
// Tests that need the real broadcast address and the real discovery port run inside a private
// network namespace of their own (Linux: `unshare -rn`), so they send nothing onto any real
// network and never collide with each other. A process with threads cannot move itself into a
// new namespace, so the test runs its own executable again, filtered to itself, inside one:
//
//   TEST(Suite, Name) {
//       SARN_RUN_IN_PRIVATE_NETWORK();  // outside: runs the copy, checks it, returns
//       ...                             // inside: lo is up, default route via lo
//   }
//
// Where namespaces are not available the test is skipped and says why.
#include <QString>

namespace test {

// True in the copy that runs inside the private network.
bool inside_private_network();

struct PrivateNetworkRun {
    bool available = false;
    QString reason;  // why not, when not available
    int exit_code = -1;
    QString output;  // what the copy printed
};

// Runs the current test again in a new user and network namespace with lo up and a default
// route via lo, and waits for it to end.
PrivateNetworkRun rerun_in_private_network();

}  // namespace test

#define SARN_RUN_IN_PRIVATE_NETWORK()                                                      \
    do {                                                                                   \
        if (!::test::inside_private_network()) {                                           \
            const ::test::PrivateNetworkRun sarn_run = ::test::rerun_in_private_network(); \
            if (!sarn_run.available)                                                       \
                GTEST_SKIP() << sarn_run.reason.toStdString();                             \
            EXPECT_EQ(sarn_run.exit_code, 0) << sarn_run.output.toStdString();             \
            EXPECT_TRUE(sarn_run.output.contains(QStringLiteral("[  PASSED  ] 1 test")))   \
                << sarn_run.output.toStdString();                                          \
            return;                                                                        \
        }                                                                                  \
    } while (false)
