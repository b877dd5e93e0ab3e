// The import pages: the file dialog's answers and the name test, the drop area's drag test and
// drop, the download link, and the 1.1-second animation that leads on to the update page.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QProgressBar>
#include <QTest>
#include <QUrl>

#include "drop_path.h"
#include "file_dialog.h"
#include "import_bin.h"
#include "pages_support.h"
#include "settings.h"
#include "update.h"
#include "wizard/global_vars.h"
#include "worker_threads.h"

using pages_test::ConsoleCapture;
using pages_test::page_of;
using pages_test::TestClock;
using pages_test::WorkersEnded;
using wizard::global_vars;

// Stands in for the web browser: Qt hands links of a scheme with a handler to it.
class ImportLinkRecorder : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // The handler is looked up by this slot's name, given as the string "open", so a rename or a
    // changed parameter list breaks the link test at run time and not at compile time.
    void open(const QUrl& url) { opened.append(url); }
};

namespace {

// What the file dialog was asked, and the answers it gives in turn.
struct ScriptedDialog {
    // Taken from the front, one per dialog; once the list is empty, further dialogs get an empty
    // string, the same answer as a cancel.
    QStringList answers;
    QList<QStringList> asked;  // title, start directory, filter

    // The installed function holds a pointer to this object, so the object must stay in place and
    // alive for as long as a page may open the dialog.
    explicit ScriptedDialog(QStringList script) : answers(std::move(script)) {
        assistant::set_open_file_dialog(
            [this](QWidget*, const QString& title, const QString& dir, const QString& filter) {
                asked << QStringList{title, dir, filter};
                return answers.isEmpty() ? QString() : answers.takeFirst();
            });
    }
    // Puts an empty function in place of the script, so that no later dialog reaches a destroyed
    // object.
    ~ScriptedDialog() { assistant::set_open_file_dialog({}); }
};

// isHidden() reads the widget's own flag and ignores hidden parents, so the answer still holds
// after the page has moved on and its frame is out of sight. This is not the opposite of
// error_display_hidden(): with one label shown and the other hidden, both return false.
bool error_display_shown(const Import_bin& page) {
    return !page.ui.error_label_1->isHidden() && !page.ui.error_label_2->isHidden() &&
           !page.ui.error_graphic->isHidden();
}
bool error_display_hidden(const Import_bin& page) {
    return page.ui.error_label_1->isHidden() && page.ui.error_label_2->isHidden() &&
           page.ui.error_graphic->isHidden();
}

// ---------------------------------------------------------------------------------------------
TEST(ImportPage, ShowsTheDownloadAddressAndNoError) {
    Import_bin page;
    page.show();
    const QString url = QString::fromLatin1(assistant::settings::download_page_url);
    EXPECT_EQ(page.ui.pushButton_2->text(), url);
    EXPECT_TRUE(page.ui.label_3->text().contains(QStringLiteral("package from ") + url + "."));
    // The address is put in where the label's text had the placeholder; finding the placeholder
    // here would mean that replacement was missed.
    EXPECT_FALSE(page.ui.label_3->text().contains(
        QString::fromLatin1(assistant::settings::download_page_placeholder)));
    EXPECT_TRUE(error_display_hidden(page));
    // Only the drop area takes drops.
    EXPECT_FALSE(page.acceptDrops());
    EXPECT_FALSE(page.ui.frame->acceptDrops());
    EXPECT_TRUE(page.ui.fileView->viewport()->acceptDrops());
    pages_test::screenshot(&page, QStringLiteral("import"));
}

TEST(ImportPage, DownloadLinkOpensTheDownloadPage) {
    Import_bin page;
    page.show();
    const QUrl download(QString::fromLatin1(assistant::settings::download_page_url));
    ImportLinkRecorder browser;
    // The handler is registered for the address's scheme alone and taken away right after the
    // click, before the recorder goes out of scope.
    QDesktopServices::setUrlHandler(download.scheme(), &browser, "open");
    QTest::mouseClick(page.ui.pushButton_2, Qt::LeftButton);
    QDesktopServices::unsetUrlHandler(download.scheme());
    // Comparing whole lists also catches a click that opens the address twice.
    EXPECT_EQ(browser.opened, QList<QUrl>{download});
    EXPECT_EQ(page_of<Import_progress>(&page), nullptr);
}

// ---------------------------------------------------------------------------------------------
// "Choose File": each row answers the dialog one or more times, one press per answer.
struct ChoiceRow {
    const char* name;
    QStringList answers;
    bool moves_on;
    bool error_shown;
    QString chosen;  // the path the wizard state holds afterwards
};

// A known value put into the wizard state before each press, so a row that expects it back proves
// that a refusal or a cancel left the state alone. It must be defined above CHOICE_ROWS, whose
// initialisers copy it.
const QString EARLIER = QStringLiteral("/earlier/choice.bin");

// The name needs something before a lower-case ".bin": "a.bin" passes, the bare ".bin" does not.
// An empty answer is a cancel, which neither raises the error nor clears one: after
// "C:/fw/IMAGE.BIN" and then "", the error is still shown.
const ChoiceRow CHOICE_ROWS[] = {
    {"bin_file", {"/home/owner/fw/image.bin"}, true, false, "/home/owner/fw/image.bin"},
    {"shortest_name_taken", {"a.bin"}, true, false, "a.bin"},
    {"upper_case_suffix_refused", {"C:/fw/IMAGE.BIN"}, false, true, EARLIER},
    {"bare_suffix_refused", {".bin"}, false, true, EARLIER},
    {"other_suffix_refused", {"C:/fw/image.bin.txt"}, false, true, EARLIER},
    {"cancel_changes_nothing", {""}, false, false, EARLIER},
    {"cancel_keeps_the_error", {"C:/fw/IMAGE.BIN", ""}, false, true, EARLIER},
    {"refused_then_taken", {"C:/fw/IMAGE.BIN", "C:/fw/image.bin"}, true, true, "C:/fw/image.bin"},
};

class ImportChoice : public ::testing::TestWithParam<ChoiceRow> {};

TEST_P(ImportChoice, NameTestErrorDisplayAndConsole) {
    const ChoiceRow& row = GetParam();
    ConsoleCapture console;
    TestClock clock(TestClock::Mode::held);  // the animation stays on its first frame
    ScriptedDialog dialog(row.answers);
    // The wizard state is shared by the tests in this process, so each row sets its own starting
    // value.
    global_vars().set_gl_my_file_path(EARLIER);

    Import_bin page;
    page.show();
    // Declared after the clock and the page, so it is destroyed before them, while both still
    // exist.
    WorkersEnded ended{clock};
    // Presses once per answer and stops as soon as the progress page exists. A row that moves on
    // too early therefore leaves answers unused, which the count of dialogs below reveals.
    for (int i = 0; i < row.answers.size() && !page_of<Import_progress>(&page); ++i)
        QTest::mouseClick(page.ui.pushButton, Qt::LeftButton);

    for (const QStringList& asked : dialog.asked)
        EXPECT_EQ(asked, (QStringList{"Open Upgrade File", "/", ""}));
    EXPECT_EQ(dialog.asked.size(), row.answers.size());
    // For refused_then_taken both this and the next check expect true: a good choice moves on
    // without clearing the error left by the refusal before it.
    EXPECT_EQ(page_of<Import_progress>(&page) != nullptr, row.moves_on);
    EXPECT_EQ(error_display_shown(page), row.error_shown);
    // Checked separately because a half-shown error display would pass as "not shown".
    if (!row.error_shown) {
        EXPECT_TRUE(error_display_hidden(page));
    }
    EXPECT_EQ(global_vars().gl_my_file_path(), row.chosen);
    // The path is printed when the choice is taken and at no other time: refused_then_taken prints
    // the single line "C:/fw/image.bin", nothing for the refused name.
    EXPECT_EQ(console.output_lines(), row.moves_on ? QStringList{row.chosen} : QStringList{});
    if (row.error_shown && !row.moves_on)
        pages_test::screenshot(&page, QStringLiteral("import_error_%1").arg(row.name));
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Answers, ImportChoice, ::testing::ValuesIn(CHOICE_ROWS),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------
// The drag test looks at the drag's text alone: it must end in ".bin", case and all.
struct DragRow {
    const char* name;
    QString text;
    bool accepted;
};

// The address list is refused because its last characters are the line end, not ".bin", although
// the file it names would pass.
const DragRow DRAG_ROWS[] = {
    {"windows_file_address", "file:///C:/fw/image.bin", true},
    {"upper_case_suffix", "file:///C:/fw/IMAGE.BIN", false},
    {"plain_path", "/home/owner/fw/image.bin", true},
    {"other_suffix", "file:///home/owner/notes.txt", false},
    {"address_list_with_line_end", "file:///home/owner/image.bin\r\n", false},
    {"empty", "", false},
};

class ImportDrag : public ::testing::TestWithParam<DragRow> {};

// The import page and the update page each have a drop area, and both must give the same verdict
// on the same text.
TEST_P(ImportDrag, DropAreaTestsTheDragText) {
    const DragRow& row = GetParam();
    Import_bin import_page;
    Update update_page;
    EXPECT_EQ(pages_test::drag_over(import_page.ui.fileView->viewport(), row.text), row.accepted);
    EXPECT_EQ(pages_test::drag_over(update_page.ui.fileView->viewport(), row.text), row.accepted);
}

INSTANTIATE_TEST_SUITE_P(Texts, ImportDrag, ::testing::ValuesIn(DRAG_ROWS),
                         [](const auto& row) { return std::string(row.param.name); });

// A drop moves on at once, prints nothing and takes the decoded local path; the animation then
// runs its eleven frames, 0.1 seconds apart, and the update page names the file.
TEST(ImportDrop, MovesOnSilentlyThroughTheAnimationToTheUpdatePage) {
    ConsoleCapture console;
    TestClock clock(TestClock::Mode::held);
    global_vars().set_gl_my_file_path(EARLIER);
    Import_bin page;
    page.show();
    WorkersEnded ended{clock};
    page.file_error_show();  // a drop never looks at the error display

    ASSERT_TRUE(pages_test::drag_and_drop(page.ui.fileView->viewport(),
                                          QStringLiteral("file:///tmp/fw%20n%C3%A4me.bin")));
    Import_progress* progress = page_of<Import_progress>(&page);
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(global_vars().gl_my_file_path(), QString::fromUtf8("/tmp/fw n\xC3\xA4me.bin"));
    EXPECT_EQ(progress->ui.progressBar->value(), 0);
    EXPECT_TRUE(progress->isVisible());
    EXPECT_FALSE(page.ui.frame->isVisible());

    QList<int> values;
    // Connected after the bar was seen at 0, so the first frame is not recorded and ten changes
    // are expected from eleven frames.
    QObject::connect(progress->ui.progressBar, &QProgressBar::valueChanged,
                     [&values](int v) { values << v; });
    // Ten pauses end, which takes the bar from 0 to 100 in steps of 10; the eleventh pause, after
    // 100, is still held.
    clock.release(10);  // every frame but the last pause
    ASSERT_TRUE(pages_test::wait_until([&] { return values.size() == 10; }));
    pages_test::screenshot(&page, QStringLiteral("import_progress"));
    // The condition is never true, so this is a plain wait of 200 ms that gives an update page
    // arriving too early the time to show up.
    pages_test::wait_until([] { return false; }, 200);
    EXPECT_EQ(page_of<Update>(&page), nullptr) << "the update page came before the last pause";

    clock.release(1);
    Update* update = pages_test::wait_for_page<Update>(&page);
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(values, (QList<int>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    EXPECT_EQ(clock.sleeps(), 11);
    // Eleven pauses of 100 ms each, counted by the test clock.
    EXPECT_EQ(clock.slept(), std::chrono::milliseconds(1100));
    EXPECT_EQ(update->ui.label_7->text(), QString::fromUtf8("File fw n\xC3\xA4me.bin imported."));
    EXPECT_TRUE(console.output_lines().isEmpty());
    pages_test::screenshot(&page, QStringLiteral("update"));
}

// ---------------------------------------------------------------------------------------------
// How a dropped text becomes a local path.
struct DropPathRow {
    const char* name;
    QString text;
    assistant::PathStyle style;
    QString path;
};

using assistant::PathStyle;
const DropPathRow DROP_PATH_ROWS[] = {
    {"windows_drive", "file:///C:/fw/image.bin", PathStyle::Windows, "C:/fw/image.bin"},
    {"windows_blank_and_letter", "file:///C:/fw/my%20n%C3%A4me.bin", PathStyle::Windows,
     QString::fromUtf8("C:/fw/my n\xC3\xA4me.bin")},
    {"windows_share", "file://nas/fw/image.bin", PathStyle::Windows, "//nas/fw/image.bin"},
    {"posix_blank", "file:///home/owner/my%20fw.bin", PathStyle::Posix, "/home/owner/my fw.bin"},
    {"posix_letter", "file:///tmp/n%C3%A4me.bin", PathStyle::Posix,
     QString::fromUtf8("/tmp/n\xC3\xA4me.bin")},
    {"posix_keeps_drive_like_folder", "file:///C:/fw/image.bin", PathStyle::Posix,
     "/C:/fw/image.bin"},
    {"plain_path_as_is", "/home/owner/fw.bin", PathStyle::Posix, "/home/owner/fw.bin"},
    {"plain_windows_path_as_is", "C:/fw/image.bin", PathStyle::Windows, "C:/fw/image.bin"},
    {"several_files_last_taken", "file:///tmp/a.bin\r\nfile:///tmp/b.bin", PathStyle::Posix,
     "/tmp/b.bin"},
};

class DropPath : public ::testing::TestWithParam<DropPathRow> {};

TEST_P(DropPath, DecodedLocalPath) {
    const DropPathRow& row = GetParam();
    EXPECT_EQ(assistant::local_path_from_drop(row.text, row.style), row.path);
}

INSTANTIATE_TEST_SUITE_P(Texts, DropPath, ::testing::ValuesIn(DROP_PATH_ROWS),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace

#include "import_pages_test.moc"
