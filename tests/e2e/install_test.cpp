// `cmake --install` of this build into an empty prefix: both programs, the desktop entry that
// starts the assistant by name, the icon it names, and the demo mesh for the simulator.
#include "program_run.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QStandardPaths>

namespace {

// The text decoded as UTF-8. A file that cannot be opened gives a null string, which compares
// equal to an empty one.
QString read_text(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace

TEST(Installation, PutsBothProgramsTheDesktopEntryAndItsIconUnderThePrefix) {
#ifdef _WIN32
    GTEST_SKIP() << "a Windows installation has no desktop entry";
#endif
    test::TempDir prefix;
    const e2e::ProgramRun install =
        e2e::run_program(QStringLiteral(SARN_CMAKE_COMMAND),
                         {QStringLiteral("--install"), QStringLiteral(SARN_BINARY_DIR),
                          QStringLiteral("--prefix"), prefix.path()});
    ASSERT_EQ(install.exit_code, 0) << install.output.toStdString();
    const QDir root(prefix.path());

    for (const char* program :
         {"bin/sarn-k7-update-assistant", "bin/sarn-k7-update", "bin/sarn-k7-unitsim"}) {
        SCOPED_TRACE(program);
        const QFileInfo info(root.filePath(QString::fromLatin1(program)));
        EXPECT_TRUE(info.isFile() && info.isExecutable());
    }

    const QString entry_path =
        root.filePath(QStringLiteral("share/applications/sarn-k7-update-assistant.desktop"));
    const QStringList entry = read_text(entry_path).split(QLatin1Char('\n'));
    ASSERT_FALSE(entry.isEmpty());
    for (const char* line : {"[Desktop Entry]", "Type=Application", "Name=Sarn K7 Update Assistant",
                             "Exec=sarn-k7-update-assistant", "Icon=sarn-k7-update-assistant"}) {
        EXPECT_TRUE(entry.contains(QString::fromLatin1(line))) << line;
    }
    const QString validator =
        QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (!validator.isEmpty()) {
        const e2e::ProgramRun check = e2e::run_program(validator, {entry_path});
        EXPECT_EQ(check.exit_code, 0) << check.output.toStdString();
        EXPECT_TRUE(check.output.trimmed().isEmpty()) << check.output.toStdString();
    }

    // The icon theme's place for the name the entry gives, at the size the directory promises.
    const QImage icon(root.filePath(
        QStringLiteral("share/icons/hicolor/256x256/apps/sarn-k7-update-assistant.png")));
    EXPECT_EQ(icon.size(), QSize(256, 256));

    EXPECT_EQ(read_text(root.filePath(QStringLiteral("share/sarn-k7-unitsim/meshes/demo.json"))),
              read_text(QStringLiteral(SARN_SOURCE_DIR "/src/unitsim/meshes/demo.json")));
    // The updater's documents: its manual page, and beside the report's schema (which its --help
    // names there) the manual as text.
    EXPECT_TRUE(
        QFileInfo(root.filePath(QStringLiteral("share/man/man1/sarn-k7-update.1"))).isFile());
    EXPECT_EQ(
        read_text(root.filePath(QStringLiteral("share/doc/sarn-k7-update/report.schema.json"))),
        read_text(QStringLiteral(SARN_SOURCE_DIR "/docs/report.schema.json")));
    EXPECT_TRUE(read_text(root.filePath(QStringLiteral("share/doc/sarn-k7-update/"
                                                       "sarn-k7-update-manual.txt")))
                    .contains(QStringLiteral("\nEXIT STATUS\n")));
}
