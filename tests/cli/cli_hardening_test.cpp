// What the updater leaves behind: a report file named with --output is the only file it writes
// (a symbolic link there is replaced, its target left alone).
#include "cli_program.h"

#include "support/private_network.h"
#include "support/temp_dir.h"
#include "support/unitsim_process.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace {

using test::checked_report;
using test::error_kind;
using test::FIRST_SSH_PORT;
using test::OWNER;
using test::PASSWORD;
using test::Program;
using test::run_program;

QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

}  // namespace

#ifndef _WIN32
// A link planted at the report's path, pointing into another folder: the report replaces the
// link, and the file it pointed at keeps its bytes.
TEST(CliOutput, ASymbolicLinkAtTheReportPathIsReplacedNotFollowed) {
    test::TempDir dir;
    ASSERT_TRUE(QDir().mkpath(dir.file("elsewhere")));
    const QString target = dir.file("elsewhere/precious.txt");
    {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep me\n");
    }
    const QString report = dir.file("report.json");
    ASSERT_TRUE(QFile::link(target, report));
    const Program r =
        run_program({"scan", "--json", "--timeout", "0.2", "-o", report}, {}, dir.file("d"));
    EXPECT_EQ(r.exit_code, 4) << r.err.toStdString();
    EXPECT_EQ(read_all(target), "keep me\n");
    EXPECT_FALSE(QFileInfo(report).isSymLink());
    EXPECT_EQ(error_kind(checked_report(read_all(report))), "no_main_unit");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 1)
        << "nothing written aside is left";
}

#endif
