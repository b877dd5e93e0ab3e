// A computer on two networks: the mesh sits behind one interface (in a network namespace of its
// own, joined by a veth pair), and the default route leads to another, where nothing answers. A
// broadcast along the default route alone would find nothing; the updater asks on every interface
// that can broadcast, or on the ones named with --interface, and tells which one each unit
// answered on.
#include "cli_program.h"

#include "support/mesh_behind_interface.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "support/unitsim_process.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

using test::checked_report;
using test::FIRST_SSH_PORT;
using test::OWNER;
using test::PASSWORD;
using test::Program;
using test::run_program;

const QString MESH_ADDRESS = test::MeshBehindInterface::MESH_ADDRESS;

TEST(CliInterfaces, TheMeshBehindAnInterfaceThatIsNotTheDefaultRouteIsFound) {
    SARN_RUN_IN_PRIVATE_NETWORK();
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
    test::MeshBehindInterface mesh;
    const QString failed = mesh.start(test::mesh_of(units));
    ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();

    test::TempDir dir;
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
         {"update", image, "--email", OWNER, "--password-stdin", "--json", "--accept-new-units"},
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
    if (HasFailure())
        ADD_FAILURE() << "simulator log:\n" << mesh.output().toStdString();
}

}  // namespace
