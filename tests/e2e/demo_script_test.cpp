// scripts/demo.sh: with no display it says so and points to the headless walk, before it starts
// anything; with one, the mesh and the assistant keep off the user's network.
#include "program_run.h"
#include "support/namespace_rerun.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QStandardPaths>

TEST(DemoScript, WithoutADisplaySaysSoAndPointsToTheHeadlessWalk) {
#ifndef __linux__
    GTEST_SKIP() << "the demo script is for Linux";
#endif
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    const e2e::ProgramRun run = e2e::run_program(
        QStringLiteral("bash"),
        {QStringLiteral(SARN_SOURCE_DIR "/scripts/demo.sh"), QStringLiteral("0"),
         QStringLiteral(SARN_ASSISTANT_EXECUTABLE), QStringLiteral(SARN_UNITSIM_PATH)},
        environment, 60000);
    EXPECT_EQ(run.exit_code, 1) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("There is no display")))
        << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("./run demo --headless")))
        << run.output.toStdString();
    EXPECT_FALSE(run.output.contains(QStringLiteral("demo mesh is running")))
        << run.output.toStdString();
}

// The demo mesh's SSH servers take a published password: wherever a private network namespace
// can be made, the mesh and the assistant run in one, whether or not the machine has a route
// for the broadcast, and the window still reaches the display (through the X server's socket
// file; its abstract socket stays behind). A stand-in for the assistant reports what it sees.
TEST(DemoScript, RunsInAPrivateNetworkAndTheWindowReachesTheDisplay) {
#ifndef __linux__
    GTEST_SKIP() << "the demo script is for Linux";
#endif
    const test::NamespaceSetup probe{
        {QStringLiteral("-rn")}, QStringLiteral("exec \"$@\""), {}, test::environment_with_tools()};
    if (const QString reason = test::namespace_unavailable_reason(probe); !reason.isEmpty())
        GTEST_SKIP() << "no private network namespace here: " << reason.toStdString();
    if (QStandardPaths::findExecutable(QStringLiteral("xvfb-run")).isEmpty())
        GTEST_SKIP() << "xvfb-run is not installed";
    test::TempDir dir;
    const QString stand_in = dir.file(QStringLiteral("assistant"));
    QFile script(stand_in);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(
        "#!/bin/sh\n"
        "echo \"interfaces: $(ip -o link show | cut -d: -f2 | tr -d ' ' | tr '\\n' ' ')\"\n"
        "xdpyinfo >/dev/null 2>&1 && echo 'the display answers'\n"
        "exit 0\n");
    script.close();
    script.setPermissions(script.permissions() | QFileDevice::ExeOwner);

    QProcessEnvironment environment = test::environment_with_tools();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.file(QStringLiteral("data")));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("SARN_DEMO_IN_PRIVATE_NETWORK"));
    const e2e::ProgramRun run = e2e::run_program(
        QStringLiteral("xvfb-run"),
        {QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-nolisten tcp"),
         QStringLiteral("bash"), QStringLiteral(SARN_SOURCE_DIR "/scripts/demo.sh"),
         QStringLiteral("0"), stand_in, QStringLiteral(SARN_UNITSIM_PATH)},
        environment, 120000);
    EXPECT_EQ(run.exit_code, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("demo mesh is running")))
        << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("interfaces: lo \n")))
        << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("the display answers")))
        << run.output.toStdString();
}
