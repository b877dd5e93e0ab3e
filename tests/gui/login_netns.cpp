/*
 * Runs a login test's body in a child process with a network of its own, and sorts what the child
 * printed. The parent first probes once whether namespaces work, then writes the name files,
 * starts the current test again with a mark in its environment and waits. The child finds the mark
 * and goes on to the test body. Back in the parent, the test framework's lines are dropped from
 * the child's standard output, and the lookup helpers split the rest. A separate message log, with
 * state shared at file level, records Qt's messages during a test.
 */
#include "login_netns.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <mutex>

#include "settings.h"
#include "support/namespace_rerun.h"

namespace login_test {

namespace {

// Its presence alone tells the child from the parent; the value is not read.
const QString CHILD_MARK = QStringLiteral("SARN_LOGIN_TEST_NETNS");
constexpr int CHILD_TIME_LIMIT_MS = 180'000;  // a bound against hangs, not a speed test

// Inside the namespace: loopback up and carrying the default route (so 255.255.255.255 goes out
// on it), and the private name files in place. $1 is an extra address for lo, which makes the
// resolver hand out IPv4 answers at all (it gives none on a host with loopback addresses only).
const QString NETWORK_SETUP = QStringLiteral(
    "ip link set lo up && ip route add default dev lo && "
    "{ [ -z \"$1\" ] || ip addr add \"$1\"/32 dev lo; } && "
    "mount --bind \"$SARN_TEST_RESOLV_CONF\" /etc/resolv.conf && "
    "mount --bind \"$SARN_TEST_HOSTS\" /etc/hosts && shift && exec \"$@\"");

// The name files of the child: a resolver that asks a loopback port where nobody listens, and
// the mesh's host name when it is to be known.
class NameFiles {
public:
    // Both files are written here, before a child can start. They lie in a temporary directory
    // that is deleted with this object, so it must outlive the child that mounts them.
    explicit NameFiles(MeshName mesh_name) {
        write(resolv_conf(), "nameserver 127.0.0.1\n");
        QByteArray hosts = "127.0.0.1 localhost\n";
        if (mesh_name == MeshName::known) {
            hosts +=
                QByteArray(MESH_HOST_ADDRESS) + ' ' + assistant::settings::mesh_host_name + '\n';
        }
        write(hosts_file(), hosts);
    }
    QString resolv_conf() const { return dir_.filePath(QStringLiteral("resolv.conf")); }
    QString hosts_file() const { return dir_.filePath(QStringLiteral("hosts")); }
    void add_to(QProcessEnvironment& env) const {
        env.insert(QStringLiteral("SARN_TEST_RESOLV_CONF"), resolv_conf());
        env.insert(QStringLiteral("SARN_TEST_HOSTS"), hosts_file());
    }

private:
    static void write(const QString& path, const QByteArray& text) {
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(text);
    }
    QTemporaryDir dir_;
};

// The namespaces of a child, with the name files in its environment.
test::NamespaceSetup child_setup(const NameFiles& files, MeshName mesh_name) {
    QProcessEnvironment env = test::environment_with_tools();
    files.add_to(env);
    const QString extra_address =
        mesh_name == MeshName::known ? QString::fromLatin1(MESH_HOST_ADDRESS) : QString();
    // The options map the user to root and give the child its own network and mounts, so the bind
    // mounts over /etc do not touch the host. The extra address becomes $1; when it is empty, the
    // setup script skips adding it.
    return {{QStringLiteral("-rnm")}, NETWORK_SETUP, {extra_address}, env};
}

QString namespace_unavailable_reason() {
    // Probed once per process and kept for later tests. The probe uses the known name because that
    // setup also runs the step that adds an address.
    static const QString reason = [] {
        const NameFiles files(MeshName::known);
        const QString why = test::namespace_unavailable_reason(child_setup(files, MeshName::known));
        return why.isEmpty()
                   ? why
                   : QStringLiteral("private network namespaces are not available here: ") + why;
    }();
    return reason;
}

bool is_framework_line(const QString& line) {
    static const QRegularExpression framework(
        QStringLiteral(R"(^(\[ *(RUN|OK|FAILED|PASSED|SKIPPED|DISABLED|=+|-+) *\]|Note: ))"));
    return line.isEmpty() || framework.match(line).hasMatch();
}

bool is_lookup_line(const QString& line) {
    static const QRegularExpression broadcast(QStringLiteral(R"(^\d+\.\d+\.\d+\.255$)"));
    return line == QStringLiteral("find broadcast timeout") || broadcast.match(line).hasMatch();
}

}  // namespace

bool in_private_network() {
    return qEnvironmentVariableIsSet(CHILD_MARK.toLatin1().constData());
}

ChildRun rerun_in_private_network(MeshName mesh_name) {
    ChildRun run;
    // On a skip the caller gets the reason alone, with exit_code still -1.
    run.skip_reason = namespace_unavailable_reason();
    if (!run.skip_reason.isEmpty())
        return run;

    const NameFiles files(mesh_name);
    QTemporaryDir data_home;
    test::NamespaceSetup setup = child_setup(files, mesh_name);
    setup.environment.insert(QStringLiteral("XDG_DATA_HOME"), data_home.path());
    const test::NamespaceRun child =
        test::rerun_current_test(setup, CHILD_MARK, QStringLiteral("1"), CHILD_TIME_LIMIT_MS);
    run.output = child.output;
    run.exit_code = child.exit_code;
    // The console comes from standard output only, while output above is kept whole for failure
    // messages.
    for (const QString& line : child.standard_output.split(QLatin1Char('\n'))) {
        if (!is_framework_line(line))
            run.console.append(line);
    }
    return run;
}

QStringList without_lookup_lines(const QStringList& console) {
    QStringList kept;
    for (const QString& line : console) {
        if (!is_lookup_line(line))
            kept.append(line);
    }
    return kept;
}

QStringList lookup_lines(const QStringList& console) {
    QStringList kept;
    for (const QString& line : console) {
        if (is_lookup_line(line))
            kept.append(line);
    }
    return kept;
}

namespace {
// The handler is a plain function pointer that cannot carry an object, so its state lives here.
// Only one QtMessageLog may exist at a time: a second would clear the list and overwrite the saved
// handler.
std::mutex qt_messages_mutex;
QStringList qt_messages;
QtMessageHandler previous_qt_handler = nullptr;
}  // namespace

QtMessageLog::QtMessageLog() {
    std::lock_guard lock(qt_messages_mutex);
    qt_messages.clear();
    // The previous handler is not called from the new one, so messages are collected instead of
    // printed.
    previous_qt_handler =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            std::lock_guard lock(qt_messages_mutex);
            qt_messages.append(text);
        });
}

QtMessageLog::~QtMessageLog() {
    qInstallMessageHandler(previous_qt_handler);
}

QStringList QtMessageLog::messages() const {
    std::lock_guard lock(qt_messages_mutex);
    return qt_messages;
}

QString screenshot_path(const QString& name) {
    // The build directory is fixed at compile time; mkpath() also succeeds when the directory
    // already exists.
    const QString dir = QStringLiteral(SARN_BINARY_DIR "/screenshots/login");
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + name + QStringLiteral(".png");
}

}  // namespace login_test
