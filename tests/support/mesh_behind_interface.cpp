#include "support/mesh_behind_interface.h"

#include "support/namespace_rerun.h"
#include "support/unitsim_process.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QStringList>

namespace test {

namespace {

constexpr char NAMESPACE_READY[] = "mesh namespace made";

// Runs `ip` with the arguments; returns its complaint, or an empty string.
QString ip(const QStringList& arguments) {
    QProcess p;
    p.setProcessEnvironment(environment_with_tools());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("ip"), arguments);
    if (p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
        return {};
    return QStringLiteral("ip ") + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ") +
           QString::fromLocal8Bit(p.readAll());
}

}  // namespace

QString MeshBehindInterface::start(const QJsonObject& mesh, const QStringList& extra_args) {
    const QList<QStringList> links = {
        {"link", "add", MESH_INTERFACE, "type", "veth", "peer", "name", "mesh1"},
        {"link", "add", OTHER_INTERFACE, "type", "veth", "peer", "name", "wan1"},
        {"addr", "add", "10.77.0.1/24", "brd", "+", "dev", MESH_INTERFACE},
        {"addr", "add", "10.88.0.1/24", "brd", "+", "dev", OTHER_INTERFACE},
        {"link", "set", MESH_INTERFACE, "up"},
        {"link", "set", OTHER_INTERFACE, "up"},
        {"link", "set", "wan1", "up"},
        {"route", "replace", "default", "dev", OTHER_INTERFACE},
    };
    for (const QStringList& command : links) {
        const QString failed = ip(command);
        if (!failed.isEmpty())
            return failed;
    }

    const QString mesh_file = dir_.file(QStringLiteral("mesh.json"));
    {
        QFile f(mesh_file);
        if (!f.open(QIODevice::WriteOnly) || f.write(QJsonDocument(mesh).toJson()) < 0)
            return QStringLiteral("cannot write ") + mesh_file;
    }
    // The simulator starts in a fresh namespace, says so, waits for mesh1 to be handed over and
    // listens behind it, on every address of its namespace (its loopback and mesh1). The link
    // moves only once the namespace exists: moved to the process before `unshare` has made it,
    // mesh1 would stay here and the simulator wait for ever.
    const QString setup =
        QStringLiteral(
            "echo %1; "
            "while ! ip link show mesh1 >/dev/null 2>&1; do sleep 0.05; done; "
            "ip link set lo up && ip addr add %2/24 brd + dev mesh1 && ip link set mesh1 up && "
            "exec \"$0\" --mesh \"$1\" --state-dir \"$2\" --bind 0.0.0.0 \"${@:3}\"")
            .arg(QLatin1String(NAMESPACE_READY), MESH_ADDRESS);
    sim_.setProcessEnvironment(environment_with_tools());
    sim_.setProcessChannelMode(QProcess::MergedChannels);
    sim_.start(QStringLiteral("unshare"),
               QStringList{"-n", "bash", "-c", setup, QStringLiteral(SARN_UNITSIM_PATH), mesh_file,
                           state_dir()} +
                   extra_args);
    if (!sim_.waitForStarted(10000))
        return QStringLiteral("the simulator did not start: ") + sim_.errorString();
    if (!read_until(NAMESPACE_READY, 30000))
        return QStringLiteral("the simulator's namespace was not made: ") + QString::fromUtf8(log_);
    const QString handed_over =
        ip({"link", "set", "mesh1", "netns", QString::number(sim_.processId())});
    if (!handed_over.isEmpty())
        return handed_over;
    if (!read_until(UnitsimProcess::READY_LINE, 60000))
        return QStringLiteral("the simulator is not ready: ") + QString::fromUtf8(log_);
    return {};
}

bool MeshBehindInterface::read_until(const char* line, int timeout_ms) {
    const QDeadlineTimer deadline(timeout_ms);
    // Waiting in slices of 100 ms lets the loop notice the deadline or the end of the process.
    // log_ is never cleared, so a marker that arrived together with an earlier one is still found.
    while (!log_.contains(line) && !deadline.hasExpired() && sim_.state() == QProcess::Running) {
        sim_.waitForReadyRead(100);
        log_ += sim_.readAll();
    }
    return log_.contains(line);
}

QString MeshBehindInterface::output() {
    if (sim_.state() == QProcess::Running) {
        // A zero time-out collects what has already arrived without blocking for more.
        while (sim_.waitForReadyRead(0)) {
        }
    }
    log_ += sim_.readAll();
    return QString::fromUtf8(log_);
}

MeshBehindInterface::~MeshBehindInterface() {
    if (sim_.state() == QProcess::NotRunning)
        return;
    // Asks for an orderly end first and kills only after 10 s. dir_ is declared before sim_, so it
    // is destroyed after it.
    sim_.terminate();
    if (!sim_.waitForFinished(10000))
        sim_.kill();
    sim_.waitForFinished(10000);
}

}  // namespace test
