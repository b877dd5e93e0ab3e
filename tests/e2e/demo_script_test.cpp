// scripts/demo.sh, the part of ./run demo that needs no mesh: with no display it says so and
// points to the headless walk, before it starts anything.
#include "program_run.h"

#include <gtest/gtest.h>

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
