#pragma once
// Interoperation tests run real SSH servers of the kinds that units run, inside namespaces of
// their own: a private network (only loopback, so the management service can take its fixed
// port 20002 there) and a private mount table in which /etc/passwd, /etc/shadow and /etc/group
// are the test's own files, naming the mesh owner's account (a 40-digit hex user name with a
// password). A process with threads cannot enter new namespaces itself, so the test runs its
// own executable again, filtered to itself, inside them; the body runs in that copy.
//
// The namespaces are user + mount + network (`unshare -rmn`). OpenSSH's sshd drops its
// pre-login child's groups with setgroups(), which a user namespace made that way forbids; so
// for sshd, a root caller gets mount + network namespaces without a user namespace
// (`unshare -mn`), and anyone else skips with that reason.
#include <QString>

namespace interop {

// The owner's account as the units know it.
inline constexpr char OWNER_EMAIL[] = "owner@example.com";
inline constexpr char OWNER_PASSWORD[] = "interop-mesh-secret";
QString owner_user();  // lower-case SHA-1 hex of OWNER_EMAIL

enum class Privilege {
    user_namespace,  // unshare -rmn: the account is uid 0 of the namespace
    real_root,       // unshare -mn (callers who are root only): the account is unprivileged
};

// True in the copy that runs inside the namespaces.
bool inside_namespaces();
// The privilege the copy runs with (inside only).
Privilege inside_privilege();

struct NamespaceRun {
    QString skip_reason;  // set when the namespaces cannot be made here
    int exit_code = -1;
    QString output;
};

// Runs the current test again inside fresh namespaces with the account files in place and a
// fresh data folder (so the client's known-hosts store starts empty).
NamespaceRun rerun_in_namespaces(Privilege privilege);

}  // namespace interop

// The first statement of an interoperation test. Outside: runs the copy, skips when it cannot,
// expects it to pass, returns. Inside: does nothing, and the body follows.
#define INTEROP_IN_NAMESPACES(privilege)                                                        \
    do {                                                                                        \
        if (!::interop::inside_namespaces()) {                                                  \
            const ::interop::NamespaceRun sarn_run = ::interop::rerun_in_namespaces(privilege); \
            if (!sarn_run.skip_reason.isEmpty())                                                \
                GTEST_SKIP() << sarn_run.skip_reason.toStdString();                             \
            EXPECT_EQ(sarn_run.exit_code, 0) << sarn_run.output.toStdString();                  \
            EXPECT_TRUE(sarn_run.output.contains(QStringLiteral("[  PASSED  ] 1 test")))        \
                << sarn_run.output.toStdString();                                               \
            return;                                                                             \
        }                                                                                       \
    } while (false)
