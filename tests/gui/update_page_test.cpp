// The update page before the run: the file-name label rule, and choosing another file by the
// dialog or by a drop, which keeps the page.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QFile>
#include <QLabel>
#include <QTest>

#include "file_dialog.h"
#include "keyboard_access.h"
#include "pages_support.h"
#include "update.h"
#include "upgrade.h"
#include "wizard/global_vars.h"

using pages_test::page_of;
using wizard::global_vars;

namespace {

// The name becomes part of both the test's name and the screenshot's, so it keeps to letters,
// digits and underscores. The text is the whole expected label, line break included.
struct LabelRow {
    const char* name;
    QString path;
    QString text;
};

// A name of n characters gives a text of n + 15.
QString name_of(int length) {
    // The length counts the ".bin" ending, so it must be at least 4: name_of(33) is 29 letters and
    // the ending.
    return QString(length - 4, QLatin1Char('n')) + ".bin";
}

// The break is inserted and replaces nothing, so the text grows by one character. The parameter is
// a copy, which leaves the caller's text alone.
QString broken_after(int characters, QString text) {
    return text.insert(characters, '\n');
}

// The rows sit on both sides of each limit. A name of 33 gives 48 characters and stays on one
// line; 34 gives 49, broken after 24, and 40 gives 55, broken after 27, which is half the length
// rounded down. Paths of up to 4 characters show the XXX.bin placeholder, while 5 are enough for
// the real name.
const LabelRow LABEL_ROWS[] = {
    {"windows_path", "C:/fw/image.bin", "File image.bin imported."},
    {"no_folder", "image.bin", "File image.bin imported."},
    {"name_of_33_one_line", "/fw/" + name_of(33), "File " + name_of(33) + " imported."},
    {"name_of_34_broken_after_24", "/fw/" + name_of(34),
     broken_after(24, "File " + name_of(34) + " imported.")},
    {"name_of_40_broken_after_27", "/fw/" + name_of(40),
     broken_after(27, "File " + name_of(40) + " imported.")},
    {"path_of_4_characters", ".bin", "File XXX.bin imported."},
    {"no_path_yet", "", "File XXX.bin imported."},
    {"path_of_5_characters", "a.bin", "File a.bin imported."},
    // A file's name is shown as it is, never read as markup.
    {"markup_in_the_name", "/fw/<b>bold<b>&amp;.bin", "File <b>bold<b>&amp;.bin imported."},
};

class FileNameLabel : public ::testing::TestWithParam<LabelRow> {};

TEST_P(FileNameLabel, TextAndLineBreak) {
    const LabelRow& row = GetParam();
    EXPECT_EQ(assistant::file_name_label_text(row.path), row.text);
    // Set before the page is built, because the label is read straight after construction, with no
    // show or event in between. The same expected text is checked on the bare function and on the
    // page, so the two cannot drift apart.
    global_vars().set_gl_my_file_path(row.path);
    Update page;
    EXPECT_EQ(page.ui.label_7->text(), row.text);
    EXPECT_EQ(page.ui.label_7->textFormat(), Qt::PlainText);
    pages_test::screenshot(&page, QStringLiteral("update_label_%1").arg(row.name));
}

INSTANTIATE_TEST_SUITE_P(Paths, FileNameLabel, ::testing::ValuesIn(LABEL_ROWS),
                         [](const auto& row) { return std::string(row.param.name); });

// The finish line is joined from its pieces: an address is never read as a format.
TEST(UpdatePage, FinishLineTakesTheAddressAsItIs) {
    using namespace std::chrono_literals;
    EXPECT_EQ(assistant::finish_line(QStringLiteral("10.0.0.%1"), 5s),
              QStringLiteral("update ip finish : 10.0.0.%1  time: 5s"));
    // Part of a second is cut off, not rounded: 1999 ms reads as 1s.
    EXPECT_EQ(assistant::finish_line(QStringLiteral("10.0.0.3"), 1999ms),
              QStringLiteral("update ip finish : 10.0.0.3  time: 1s"));
}

// ---------------------------------------------------------------------------------------------
TEST(UpdatePage, DialogTakesAnyChosenFileCancelChangesNothing) {
    pages_test::ConsoleCapture console;
    // One answer for each expected dialog, in order; the empty one stands for a cancelled dialog.
    // The first does not end in .bin, which shows that the filter passed to the dialog is not
    // enforced on the answer.
    QStringList answers{"C:/fw/notes.txt", ""};
    QList<QStringList> asked;
    // The replacement holds references to this test's local variables, so it must be taken out
    // again before they go, as the last line of the test does.
    assistant::set_open_file_dialog(
        [&](QWidget* parent, const QString& title, const QString& dir, const QString& filter) {
            EXPECT_NE(parent, nullptr);
            asked << QStringList{title, dir, filter};
            return answers.takeFirst();
        });
    global_vars().set_gl_my_file_path(QStringLiteral("/fw/image.bin"));
    Update page;
    page.show();

    // A press anywhere on "Choose a new file ", with any button.
    QTest::mouseClick(page.ui.label_4, Qt::RightButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_EQ(global_vars().gl_my_file_path(), QStringLiteral("C:/fw/notes.txt"));
    EXPECT_EQ(page.ui.label_7->text(), QStringLiteral("File notes.txt imported."));

    QTest::mouseClick(page.ui.label_4, Qt::LeftButton);
    // Cancelling keeps the file chosen a moment ago; it does not go back to the path the page
    // started with.
    EXPECT_EQ(global_vars().gl_my_file_path(), QStringLiteral("C:/fw/notes.txt"));
    EXPECT_EQ(page.ui.label_7->text(), QStringLiteral("File notes.txt imported."));

    const QStringList expected{"Open Upgrade File", "/", "Update File(*.bin)"};
    // Both requests are alike: the second dialog again starts at "/", not in the folder of the
    // file just chosen.
    EXPECT_EQ(asked, (QList<QStringList>{expected, expected}));
    // The other half of the line does not open the dialog.
    QTest::mouseClick(page.ui.label_5, Qt::LeftButton);
    EXPECT_EQ(asked.size(), 2);
    EXPECT_EQ(page_of<Update_progress>(&page), nullptr);
    EXPECT_TRUE(console.output_lines().isEmpty());
    assistant::set_open_file_dialog({});
}

// "Update" takes the image by the core's rule, whichever way the file was chosen: a name that is
// not a firmware image's, or a file that cannot be sent, keeps the page and says why in the strip
// below the button; nothing starts.
TEST(UpdatePage, UpdateRefusesWhatTheImageRuleRefuses) {
    struct Row {
        const char* name;
        QString file;
        qint64 size;  // -1: no such file
        const char* says;
    };
    const Row rows[] = {
        {"not_a_firmware_name", "notes.txt", 100, "its name does not end in \".bin\""},
        {"missing", "gone.bin", -1, "missing, empty, unreadable or 4 GiB or larger"},
        {"empty", "empty.bin", 0, "missing, empty, unreadable or 4 GiB or larger"},
        // One byte past what an upload's 32-bit length can carry (a sparse file).
        {"of_4_GiB", "big.bin", 4294967296, "4 GiB or larger"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pages_test::ConsoleCapture console;
        test::TempDir dir;
        const QString path = dir.file(row.file);
        if (row.size >= 0) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_TRUE(file.resize(row.size));
        }
        global_vars().set_gl_my_file_path(path);
        Update page;
        page.show();
        QTest::mouseClick(page.ui.pushButton, Qt::LeftButton);
        EXPECT_EQ(page_of<Update_progress>(&page), nullptr);
        auto* problem = page.findChild<QLabel*>(QStringLiteral("image_problem"));
        ASSERT_NE(problem, nullptr);
        EXPECT_TRUE(problem->isVisible());
        EXPECT_TRUE(problem->text().contains(QLatin1String(row.says)))
            << problem->text().toStdString();
        EXPECT_EQ(console.error_lines().size(), 1);
        EXPECT_EQ(assistant::upgrade_fap, 0);
    }
}

// By the keyboard: Tab reaches "Choose a new file " and "Update" in reading order, and Space or
// Return on the label opens the dialog as a press does; the drop area and the pictures are no
// stops.
TEST(UpdatePage, KeyboardChoosesANewFileWithSpaceOrReturn) {
    int asked = 0;
    assistant::set_open_file_dialog([&](QWidget*, const QString&, const QString&, const QString&) {
        ++asked;
        return QStringLiteral("/fw/other.bin");
    });
    global_vars().set_gl_my_file_path(QStringLiteral("/fw/image.bin"));
    Update page;
    page.show();
    ASSERT_TRUE(pages_test::activate(&page));
    assistant::give_first_focus(&page);
    // The page's own focus widget is followed: tests side by side on one X server take the
    // activation from each other.
    EXPECT_EQ(page.focusWidget(), page.ui.pushButton) << "the main button has the first focus";
    QTest::keyClick(page.ui.pushButton, Qt::Key_Tab);
    ASSERT_EQ(page.focusWidget(), page.ui.label_4);
    QTest::keyClick(page.ui.label_4, Qt::Key_Tab);
    EXPECT_EQ(page.focusWidget(), page.ui.pushButton) << "the drop area and pictures are skipped";
    QTest::keyClick(page.ui.pushButton, Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(page.focusWidget(), page.ui.label_4);

    QTest::keyClick(page.ui.label_4, Qt::Key_Space);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(page.ui.label_7->text(), QStringLiteral("File other.bin imported."));
    EXPECT_EQ(page_of<Update_progress>(&page), nullptr);
    QAccessibleInterface* label = QAccessible::queryAccessibleInterface(page.ui.label_4);
    ASSERT_NE(label, nullptr);
    // Drawn as a link, it is one; its name has no trailing blank.
    EXPECT_EQ(label->role(), QAccessible::Link);
    EXPECT_EQ(label->text(QAccessible::Name), QStringLiteral("Choose a new file"));
    ASSERT_NE(label->actionInterface(), nullptr);
    EXPECT_TRUE(label->actionInterface()->actionNames().contains(
        QAccessibleActionInterface::pressAction()));
    // Return presses it as Space does.
    QTest::keyClick(page.ui.label_4, Qt::Key_Return);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(page.ui.fileView->accessibleName(), QStringLiteral("Drop a firmware file here"));
    assistant::set_open_file_dialog({});
}

TEST(UpdatePage, DropRenamesTheFileAndKeepsThePage) {
    pages_test::ConsoleCapture console;
    global_vars().set_gl_my_file_path(QStringLiteral("/fw/image.bin"));
    Update page;
    page.show();
    // The drop goes to the viewport, the child widget that receives a scroll area's mouse and drop
    // events. The file arrives as a URL, so the stored path must lose the scheme and have %20
    // turned back into a space.
    ASSERT_TRUE(pages_test::drag_and_drop(page.ui.fileView->viewport(),
                                          QStringLiteral("file:///srv/fw/K7%20v2.bin")));

    EXPECT_EQ(global_vars().gl_my_file_path(), QStringLiteral("/srv/fw/K7 v2.bin"));
    EXPECT_EQ(page.ui.label_7->text(), QStringLiteral("File K7 v2.bin imported."));
    EXPECT_EQ(page_of<Update_progress>(&page), nullptr);
    // A page switch hides the frame it replaces, so a visible frame confirms that the drop started
    // none.
    EXPECT_TRUE(page.ui.frame->isVisible());
    EXPECT_TRUE(console.output_lines().isEmpty());
}

}  // namespace
