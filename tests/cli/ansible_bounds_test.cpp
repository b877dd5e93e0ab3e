// The Ansible module checks its options before it runs the updater, with bounds of its own: they
// must be the updater's, or a play that the module lets through fails in the updater (or the
// module refuses what the updater takes). Read from the module's source; the updater itself says
// its range when given one more than the module's highest value.
#include "cli_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

namespace {

const QString MODULES =
    QStringLiteral(SARN_SOURCE_DIR "/ansible/ansible_collections/sarn/k7/plugins/modules/");
const QString MODULE = MODULES + QStringLiteral("firmware_update.py");

QString source_of(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TEST(AnsibleBounds, TheModulesBoundsAreTheUpdatersOwn) {
    const QString source = source_of(MODULE);
    ASSERT_FALSE(source.isEmpty()) << MODULE.toStdString();
    // BOUNDS = ( ("parallel", "--parallel", 1, 32), ... )
    const QRegularExpressionMatch table =
        QRegularExpression(QStringLiteral(R"(\nBOUNDS = \((.*?)\n\))"),
                           QRegularExpression::DotMatchesEverythingOption)
            .match(source);
    ASSERT_TRUE(table.hasMatch()) << "no BOUNDS table in the module";
    const test::TempDir data;
    int rows = 0;
    QRegularExpressionMatchIterator it =
        QRegularExpression(QStringLiteral(R"re(\("\w+", "(--[\w-]+)", ([\d.]+), ([\d.]+)\))re"))
            .globalMatch(table.captured(1));
    while (it.hasNext()) {
        const QRegularExpressionMatch row = it.next();
        const QString option = row.captured(1);
        SCOPED_TRACE(option.toStdString());
        const QString above = QString::number(row.captured(3).toDouble() + 1);
        const test::Program run =
            test::run_program({"update", "fw.bin", "--email", "owner@example.com", option, above},
                              {}, data.file(QStringLiteral("data")));
        EXPECT_EQ(run.exit_code, 64);
        EXPECT_TRUE(run.err.contains(
            QStringLiteral("from %1 to %2").arg(row.captured(2), row.captured(3)).toUtf8()))
            << run.err.toStdString();
        ++rows;
    }
    EXPECT_GE(rows, 3) << table.captured(1).toStdString();
}

// The facts module's scan time-out is the scan command's --timeout.
TEST(AnsibleBounds, TheFactsModulesTimeoutIsTheScans) {
    const QString source = source_of(MODULES + QStringLiteral("mesh_facts.py"));
    const QRegularExpressionMatch bounds =
        QRegularExpression(QStringLiteral(R"(\nTIMEOUT_BOUNDS = \(([\d.]+), ([\d.]+)\)\n)"))
            .match(source);
    ASSERT_TRUE(bounds.hasMatch()) << "no TIMEOUT_BOUNDS in the facts module";
    const test::TempDir data;
    const QString above = QString::number(bounds.captured(2).toDouble() + 1);
    const test::Program run =
        test::run_program({"scan", "--timeout", above}, {}, data.file(QStringLiteral("data")));
    EXPECT_EQ(run.exit_code, 64);
    EXPECT_TRUE(run.err.contains(
        QStringLiteral("from %1 to %2").arg(bounds.captured(1), bounds.captured(2)).toUtf8()))
        << run.err.toStdString();
}

}  // namespace
