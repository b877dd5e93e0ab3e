#pragma once
// Running the current test again inside fresh Linux namespaces (unshare from util-linux). A
// process with threads cannot move itself into a new namespace, so the test starts its own
// executable again, filtered to itself, under `unshare`, after a shell script that sets the
// namespaces up. The helpers for private networks, login tests and SSH servers build on this.
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace test {

// How to enter the namespaces: unshare's options, and a shell script that prepares them and
// ends with `exec "$@"`. The script's positional arguments are `script_arguments` followed by
// the command to run; `environment` is what the script and the command see.
struct NamespaceSetup {
    QStringList unshare_options;
    QString script;
    QStringList script_arguments;
    QProcessEnvironment environment;
};

struct NamespaceRun {
    int exit_code = -1;       // -1 when the copy crashed or did not end in time
    QString standard_output;  // the copy's standard output alone
    QString output;           // its standard output, then its standard error
};

// The system's environment with the administration tools (ip) on the path.
QProcessEnvironment environment_with_tools();

// Empty when the setup works here (tried with `true` as the command), else what failed.
QString namespace_unavailable_reason(const NamespaceSetup& setup);

// Runs the current test in a copy of this executable inside the namespaces, with
// `inside_variable` set to `inside_value` so that the copy knows where it is, and waits at most
// `time_limit_ms` for it.
NamespaceRun rerun_current_test(const NamespaceSetup& setup, const QString& inside_variable,
                                const QString& inside_value, int time_limit_ms);

// "Suite.Name" of the test that is running.
QString current_test_name();

}  // namespace test
