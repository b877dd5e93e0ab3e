// A computer on two networks: the mesh sits behind one interface (in a network namespace of its
// own, joined by a veth pair), and the default route leads to another, where nothing answers. A
// broadcast along the default route alone would find nothing; the updater asks on every interface
// that can broadcast, or on the ones named with --interface, and tells which one each unit
// answered on.
#include "cli_program.h"

#include "support/namespace_rerun.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "support/unitsim_process.h"

#include <gtest/gtest.h>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>

namespace {

using test::checked_report;
using test::FIRST_SSH_PORT;
using test::OWNER;
using test::PASSWORD;
using test::Program;
using test::run_program;

const QString MESH_ADDRESS = QStringLiteral("10.77.0.2");

// Runs an administration command (ip) and says whether it worked.
bool admin(const QStringList& command) {
    QProcess p;
    p.setProcessEnvironment(test::environment_with_tools());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("ip"), command);
    const bool ok = p.waitForFinished(10000) && p.exitCode() == 0;
    EXPECT_TRUE(ok) << "ip " << command.join(' ').toStdString() << ": "
                    << p.readAll().toStdString();
    return ok;
}

TEST(CliInterfaces, TheMeshBehindAnInterfaceThatIsNotTheDefaultRouteIsFound) {
    SARN_RUN_IN_PRIVATE_NETWORK();
    // mesh0 leads to the mesh, wan0 (the default route) to nothing.
    ASSERT_TRUE(admin({"link", "add", "mesh0", "type", "veth", "peer", "name", "mesh1"}));
    ASSERT_TRUE(admin({"link", "add", "wan0", "type", "veth", "peer", "name", "wan1"}));
    ASSERT_TRUE(admin({"addr", "add", "10.77.0.1/24", "brd", "+", "dev", "mesh0"}));
    ASSERT_TRUE(admin({"addr", "add", "10.88.0.1/24", "brd", "+", "dev", "wan0"}));
    for (const char* name : {"mesh0", "wan0", "wan1"})
        ASSERT_TRUE(admin({"link", "set", name, "up"}));
    ASSERT_TRUE(admin({"route", "replace", "default", "dev", "wan0"}));

    // The mesh in a network of its own: the simulator starts in a fresh namespace, waits for
    // mesh1 to be handed over, and listens behind it.
    test::TempDir dir;
    QList<QJsonObject> units;
    const char* names[] = {"main", "hall"};
    for (int i = 0; i < 2; ++i)
        units << test::mesh_unit(names[i], i == 0 ? "master" : "slave", "K7",
                                 i == 0 ? "1.0" : "2.0",
                                 {{"ip", MESH_ADDRESS},
                                  {"qrx_port", FIRST_SSH_PORT + i},
                                  {"owner_email", OWNER},
                                  {"password", PASSWORD},
                                  {"reboot_seconds", 1}});
    const QString mesh_file = dir.file(QStringLiteral("mesh.json"));
    {
        QFile f(mesh_file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(test::mesh_of(units)).toJson());
    }
    const QString setup =
        QStringLiteral(
            "while ! ip link show mesh1 >/dev/null 2>&1; do sleep 0.05; done; "
            "ip link set lo up && ip addr add %1/24 brd + dev mesh1 && ip link set mesh1 up && "
            "exec \"$0\" --mesh \"$1\" --state-dir \"$2\"")
            .arg(MESH_ADDRESS);
    QProcess sim;
    sim.setProcessEnvironment(test::environment_with_tools());
    sim.setProcessChannelMode(QProcess::MergedChannels);
    sim.start(QStringLiteral("unshare"), {"-n", "bash", "-c", setup, SARN_UNITSIM_PATH, mesh_file,
                                          dir.file(QStringLiteral("state"))});
    ASSERT_TRUE(sim.waitForStarted(10000));
    ASSERT_TRUE(admin({"link", "set", "mesh1", "netns", QString::number(sim.processId())}));
    QByteArray log;
    const QDeadlineTimer ready(60000);
    while (!log.contains(test::UnitsimProcess::READY_LINE) && !ready.hasExpired() &&
           sim.state() == QProcess::Running) {
        sim.waitForReadyRead(100);
        log += sim.readAll();
    }
    ASSERT_TRUE(log.contains(test::UnitsimProcess::READY_LINE)) << log.toStdString();

    const QString data = dir.file(QStringLiteral("data"));
    const QString image = dir.file(QStringLiteral("firmware.bin"));
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(test::image_bytes(2 * 8156));
    }
    const struct {
        const char* name;
        QStringList args;
        int exit_code;
        int units;
    } rows[] = {
        {"scan, every interface", {"scan", "--json"}, 0, 2},
        {"scan on the mesh's interface", {"scan", "--json", "--interface", "mesh0"}, 0, 2},
        {"scan on the default route's only",
         {"scan", "--json", "--interface", "wan0", "--timeout", "0.5"},
         4,
         0},
        {"update, every interface",
         {"update", image, "--email", OWNER, "--password-stdin", "--json"},
         0,
         2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Program run = run_program(row.args, PASSWORD.toUtf8() + "\n", data);
        EXPECT_EQ(run.exit_code, row.exit_code) << run.err.toStdString();
        const QJsonObject report = checked_report(run.out);
        const QJsonArray found = report["units"].toArray();
        ASSERT_EQ(found.size(), row.units) << run.out.toStdString();
        for (const QJsonValue& unit : found) {
            EXPECT_EQ(unit["address"].toString(), MESH_ADDRESS);
            EXPECT_EQ(unit["interface"].toString(), "mesh0");
            if (row.args.first() == QLatin1String("update")) {
                EXPECT_EQ(unit["outcome"].toString(), "updated");
            }
        }
        const QJsonArray asked = report["discovery"]["interfaces"].toArray();
        const QStringList chosen = row.args.mid(row.args.indexOf("--interface") + 1, 1);
        if (row.args.contains("--interface")) {
            EXPECT_EQ(asked, QJsonArray::fromStringList(chosen));
        } else {
            EXPECT_TRUE(asked.contains("mesh0") && asked.contains("wan0")) << run.out.toStdString();
        }
    }
    // A name that no interface here carries is bad usage, and the message names those there are.
    const Program unknown = run_program({"scan", "--interface", "eth9"}, {}, data);
    EXPECT_EQ(unknown.exit_code, 64);
    EXPECT_TRUE(unknown.err.contains("the ones that can: mesh0, wan0"))
        << unknown.err.toStdString();

    sim.terminate();
    if (!sim.waitForFinished(10000))
        sim.kill();
}

}  // namespace
