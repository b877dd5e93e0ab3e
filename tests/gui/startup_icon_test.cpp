// The window icon: read through a temporary ".ico" file that is gone again afterwards, or from
// memory when no file can be written; installed only on Windows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <set>

#include "icon.h"
#include "support/temp_dir.h"
#include "window_icon.h"

namespace {

QByteArray built_in_icon() {
    return QByteArray::fromBase64(assistant::Icon::base64());
}

// A set drops order and repeats, so callers compare only which sides exist. A size that is not
// square fails the running test, yet its width still goes into the result.
std::set<int> square_sizes(const QIcon& icon) {
    std::set<int> sides;
    for (const QSize& size : icon.availableSizes()) {
        EXPECT_EQ(size.width(), size.height());
        sides.insert(size.width());
    }
    return sides;
}

const std::set<int> ICON_SIDES{16, 20, 24, 32, 40, 48, 64, 128, 256};

// Serves the failure message only. The emptiness checks themselves are not limited to this suffix.
QStringList icon_files(const QString& dir) {
    return QDir(dir).entryList({QStringLiteral("*.ico")}, QDir::Files | QDir::Hidden);
}

TEST(WindowIcon, EveryImageIsReadAndNoFileIsLeft) {
    struct Case {
        const char* name;
        bool writable;
    };
    for (const Case& c : {Case{"through a temporary file", true}, Case{"from memory", false}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // A folder that does not exist cannot take the temporary file.
        const QString target = c.writable ? dir.path() : dir.file(QStringLiteral("missing"));
        const QIcon icon = assistant::icon_from_ico(built_in_icon(), QDir(target));
        EXPECT_FALSE(icon.isNull());
        EXPECT_EQ(square_sizes(icon), ICON_SIDES);
        // QIcon does not scale an image up, so the full size comes back only when the 256 image
        // was really loaded; with 128 as the largest, this would give 128 x 128.
        EXPECT_EQ(icon.pixmap(256, 256).size(), QSize(256, 256));
        // In the second case this is the parent of the missing folder, so creating that folder
        // would fail here too.
        EXPECT_TRUE(QDir(dir.path()).isEmpty()) << icon_files(dir.path()).join(' ').toStdString();
    }
}

TEST(WindowIcon, BrokenIconDataGivesNoIconButNoFailure) {
    test::TempDir dir;
    EXPECT_TRUE(assistant::icon_from_ico(QByteArray("not an icon"), QDir(dir.path())).isNull());
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
}

TEST(WindowIcon, InstalledOnlyOnWindows) {
    test::TempDir dir;
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    // The icon belongs to the whole application; one set earlier would otherwise be taken for the
    // result of the call below.
    QApplication::setWindowIcon(QIcon());
    assistant::install_window_icon(*qApp);
    // Restored before the checks, so that the temporary folder is no longer the working directory
    // when it is removed.
    QDir::setCurrent(previous);
    EXPECT_EQ(QApplication::windowIcon().isNull(), !assistant::running_on_windows());
    if (assistant::running_on_windows()) {
        EXPECT_EQ(square_sizes(QApplication::windowIcon()), ICON_SIDES);
    }
    EXPECT_TRUE(QDir(dir.path()).isEmpty()) << "no icon file is left in the working directory";
}

}  // namespace
