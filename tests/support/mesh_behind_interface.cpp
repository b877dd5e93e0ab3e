#include "support/mesh_behind_interface.h"

#include "support/namespace_rerun.h"
#include "support/unitsim_process.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QStringList>

namespace test {

namespace {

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

QString MeshBehindInterface::start(const QJsonObject& mesh) {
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
    // The simulator starts in a fresh namespace, waits for mesh1 to be handed over and listens
    // behind it.
    const QString setup =
        QStringLiteral(
            "while ! ip link show mesh1 >/dev/null 2>&1; do sleep 0.05; done; "
            "ip link set lo up && ip addr add %1/24 brd + dev mesh1 && ip link set mesh1 up && "
            "exec \"$0\" --mesh \"$1\" --state-dir \"$2\"")
            .arg(MESH_ADDRESS);
    sim_.setProcessEnvironment(environment_with_tools());
    sim_.setProcessChannelMode(QProcess::MergedChannels);
    sim_.start(
        QStringLiteral("unshare"),
        {"-n", "bash", "-c", setup, QStringLiteral(SARN_UNITSIM_PATH), mesh_file, state_dir()});
    if (!sim_.waitForStarted(10000))
        return QStringLiteral("the simulator did not start: ") + sim_.errorString();
    const QString handed_over =
        ip({"link", "set", "mesh1", "netns", QString::number(sim_.processId())});
    if (!handed_over.isEmpty())
        return handed_over;
    const QDeadlineTimer ready(60000);
    while (!log_.contains(UnitsimProcess::READY_LINE) && !ready.hasExpired() &&
           sim_.state() == QProcess::Running) {
        sim_.waitForReadyRead(100);
        log_ += sim_.readAll();
    }
    if (!log_.contains(UnitsimProcess::READY_LINE))
        return QStringLiteral("the simulator is not ready: ") + QString::fromUtf8(log_);
    return {};
}

QString MeshBehindInterface::output() {
    if (sim_.state() == QProcess::Running) {
        while (sim_.waitForReadyRead(0)) {
        }
    }
    log_ += sim_.readAll();
    return QString::fromUtf8(log_);
}

MeshBehindInterface::~MeshBehindInterface() {
    if (sim_.state() == QProcess::NotRunning)
        return;
    sim_.terminate();
    if (!sim_.waitForFinished(10000))
        sim_.kill();
    sim_.waitForFinished(10000);
}

}  // namespace test
