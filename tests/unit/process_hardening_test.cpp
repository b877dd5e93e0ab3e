// The platform's standard hardening of what is shipped: core dumps off while a secret is held,
// and every Linux program built with a stack protector, _FORTIFY_SOURCE, full RELRO and as a
// position-independent executable with a stack that runs no code (read from its ELF headers):
// each claim that the README makes of the Linux programs.
#include "qrx_tools/qrxv2/proto/compat/process_hardening.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

#ifdef __linux__
TEST(ProcessHardening, NoCoreDumpWhileASecretIsHeld) {
    const int dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &before), 0);
    {
        const qrxv2::compat::NoCoreDumps outer;
        { const qrxv2::compat::NoCoreDumps inner; }
        // The inner one ending leaves the outer one's settings in force.
        EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
        rlimit held{};
        ASSERT_EQ(getrlimit(RLIMIT_CORE, &held), 0);
        EXPECT_EQ(held.rlim_cur, 0u);
    }
    EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), dumpable);
    rlimit after{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_cur);
}

// readelf's view of one program: its dynamic section, program headers and dynamic symbols.
QString elf_headers(const QString& program) {
    QProcess p;
    p.start(QStringLiteral("readelf"),
            {"-W", "--file-header", "--dynamic", "--program-headers", "--dyn-syms", program});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

TEST(ProcessHardening, EveryProgramCarriesTheStandardHardening) {
    if (QStandardPaths::findExecutable(QStringLiteral("readelf")).isEmpty())
        GTEST_SKIP() << "no readelf here";
    const QDir build(QStringLiteral(SARN_BINARY_DIR));
    int checked = 0;
    int fortified = 0;  // programs with a checked call (the updater prints with fprintf)
    for (const char* program : {"src/cli/sarn-k7-update", "src/unitsim/sarn-k7-unitsim",
                                "src/assistant/sarn-k7-update-assistant"}) {
        const QString path = build.filePath(QString::fromLatin1(program));
        if (!QFileInfo::exists(path))
            continue;  // a build without that program
        SCOPED_TRACE(program);
        ++checked;
        const QString headers = elf_headers(path);
        ASSERT_FALSE(headers.isEmpty());
        EXPECT_TRUE(headers.contains(QStringLiteral("DYN (Position-Independent Executable")))
            << "PIE";
        EXPECT_TRUE(headers.contains(QStringLiteral("GNU_RELRO"))) << "RELRO";
        EXPECT_TRUE(headers.contains(QStringLiteral("BIND_NOW"))) << "every symbol bound at load";
        EXPECT_TRUE(headers.contains(QStringLiteral("__stack_chk_fail"))) << "stack protector";
        const QString stack = headers.section(QStringLiteral("GNU_STACK"), 1).section('\n', 0, 0);
        EXPECT_FALSE(stack.contains('E')) << "an executable stack: " << stack.toStdString();
        // _FORTIFY_SOURCE: the checked form of a string or stdio call, where one is made.
        if (headers.contains(QRegularExpression(QStringLiteral("__[a-z]+_chk@"))))
            ++fortified;
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && defined(__OPTIMIZE__)
    EXPECT_GT(fortified, 0) << "no program calls a checked function: no _FORTIFY_SOURCE";
#endif
    EXPECT_GT(checked, 0) << "no program found in " << build.path().toStdString();
}
#endif
