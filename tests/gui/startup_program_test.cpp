// The assistant program itself: started on the X server in a private network beside a simulated
// mesh, it opens the login window and finds the main unit in the background.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>

#include "login_netns.h"
#include "support/temp_dir.h"
#include "support/unitsim_process.h"

namespace {

const QString MAIN_UNIT_LINE = QStringLiteral("['127.0.0.1', 'K7', '1.0', 10022]");

// True once `done` holds, polling `process` until the bound (a guard against hangs only).
template <class Done>
bool wait_until(QProcess& process, Done done) {
    const QDeadlineTimer bound(60'000);
    while (!done()) {
        if (bound.hasExpired() || process.state() == QProcess::NotRunning)
            return false;
        process.waitForReadyRead(200);
    }
    return true;
}

QString window_titles() {
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    xwininfo.waitForFinished(30'000);
    return QString::fromUtf8(xwininfo.readAllStandardOutput());
}

TEST(AssistantProgram, OpensTheLoginWindowAndFindsTheMainUnit) {
    LOGIN_TEST_IN_PRIVATE_NETWORK([](const QStringList&) {});

    test::UnitsimProcess mesh(
        test::mesh_of({test::mesh_unit(QStringLiteral("main"), QStringLiteral("master"),
                                       QStringLiteral("K7"), QStringLiteral("1.0"),
                                       {{"ip", "127.0.0.1"},
                                        {"qrx_port", 10022},
                                        {"owner_email", "owner@example.com"},
                                        {"password", "pass"}})}),
        test::on_the_discovery_port());
    mesh.start();

    // The working directory is where a Windows build would write its icon file.
    test::TempDir working_dir;
    QProcess assistant;
    assistant.setWorkingDirectory(working_dir.path());
    assistant.start(QStringLiteral(SARN_ASSISTANT_PATH), QStringList{});
    ASSERT_TRUE(assistant.waitForStarted(30'000)) << assistant.errorString().toStdString();
    QByteArray out;
    const bool found = wait_until(assistant, [&] {
        out += assistant.readAllStandardOutput();
        return out.contains(MAIN_UNIT_LINE.toUtf8() + '\n') &&
               out.contains(QByteArray(login_test::MESH_BROADCAST_ADDRESS) + '\n');
    });
    const QString titles = window_titles();
    assistant.terminate();
    assistant.waitForFinished(30'000);

    EXPECT_TRUE(found) << out.toStdString() << assistant.readAllStandardError().toStdString();
    const QStringList lines = QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_EQ(login_test::without_lookup_lines(lines), QStringList{MAIN_UNIT_LINE});
    EXPECT_EQ(login_test::lookup_lines(lines),
              QStringList{QString::fromLatin1(login_test::MESH_BROADCAST_ADDRESS)});
    EXPECT_TRUE(titles.contains(QStringLiteral("\"Sarn K7 Update Assistant\"")))
        << titles.toStdString();
    EXPECT_TRUE(QDir(working_dir.path()).isEmpty());
}

}  // namespace
