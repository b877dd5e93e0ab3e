// The forms of the wizard, built bare (no page logic) with their styles applied, checked against
// the layout the pages are designed to: geometry, texts, alignment and stacking; that every text
// fits its widget, nothing lies over a widget the user acts on, and every style a form names
// exists; the style sheets and what they draw; the image collection; and the application icon.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QDataStream>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QGraphicsView>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QResource>
#include <QTextBlock>
#include <QTextDocument>
#include <QXmlStreamReader>
#include <QtTest/QTest>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "icon.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"
#include "settings.h"
#include "styles.h"
#include "ui_host_key_changed.h"
#include "ui_import.h"
#include "ui_import_progress.h"
#include "ui_main_unit_ambiguous.h"
#include "ui_mainwindow.h"
#include "ui_new_units.h"
#include "ui_scan.h"
#include "ui_scan_again.h"
#include "ui_scan_found.h"
#include "ui_scan_progress.h"
#include "ui_update.h"
#include "ui_update_progress.h"
#include "ui_update_reboot.h"

namespace {

using assistant::apply_styles;

// The Ui object lives only for this call, because setupUi parents the widgets it makes to the
// page, and they stay reachable by object name. Styles come after setupUi since apply_styles reads
// the style property the form has set on its widgets. Base must match the form's root class: the
// login form needs a QMainWindow for its central widget, and the three dialog forms need a
// QDialog.
template <class Ui, class Base = QWidget>
std::unique_ptr<QWidget> build_form() {
    auto page = std::make_unique<Base>();
    Ui ui;
    ui.setupUi(page.get());
    apply_styles(page.get());
    return page;
}

using Builder = std::function<std::unique_ptr<QWidget>()>;

// Maps a form's name to the function that builds it. The map holds functions, not widgets, so
// filling it creates no QWidget, and every call of a builder yields a fresh page that no other
// test has touched. The key is also the page's object name and the name the tables below use for
// the form. Tests that loop over this map cover a new form as soon as it is entered here.
const std::map<QString, Builder>& builders() {
    static const std::map<QString, Builder> all = {
        {"MainWindow", build_form<Ui_MainWindow, QMainWindow>},
        {"Scan", build_form<Ui_Scan>},
        {"Scan_progress", build_form<Ui_Scan_progress>},
        {"Scan_found", build_form<Ui_Scan_found>},
        {"Scan_again", build_form<Ui_Scan_again>},
        {"Import", build_form<Ui_Import>},
        {"Import_progress", build_form<Ui_Import_progress>},
        {"Update", build_form<Ui_Update>},
        {"Update_progress", build_form<Ui_Update_progress>},
        {"Update_reboot", build_form<Ui_Update_reboot>},
        {"Host_key_changed", build_form<Ui_Host_key_changed, QDialog>},
        {"Main_unit_ambiguous", build_form<Ui_Main_unit_ambiguous, QDialog>},
        {"New_units", build_form<Ui_New_units, QDialog>},
    };
    return all;
}

// Builds one form by name, and the caller owns the page. Pointers taken from it with child() die
// with it, so the page must be kept in a variable while they are in use. A name that is not in the
// map throws std::out_of_range from at(), which ends the test.
std::unique_ptr<QWidget> build(const QString& form) {
    return builders().at(form)();
}

// Finds a descendant by object name and class. A widget of the right name but the wrong class
// counts as missing, so asking for a QLabel also checks the kind. ASSERT macros need a void
// function, so a miss is recorded as a plain failure and null is still returned; a caller that
// wants to go on after a miss has to test the pointer.
template <class W = QWidget>
W* child(QWidget* page, const char* name) {
    W* w = page->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << "no " << W::staticMetaObject.className() << " named " << name;
    return w;
}

// Shows the page on the X server so that styles are polished and it can be grabbed.
QImage shown(QWidget* page) {
    // Showing the page makes Qt polish the widgets, which is when fonts and colours from the style
    // sheets take effect. Some tests call this function only for that and drop the image. It may
    // be called again on the same page, for instance after a widget has been disabled.
    page->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(page));
    // RGB32 has no alpha, so the colours compared later are the opaque ones that were drawn. Image
    // pixels match form coordinates only while the device pixel ratio is 1; at 2 the grab would be
    // twice as wide and high, and the probe points would miss their widgets.
    return page->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The colour at a point of the frame (form coordinates).
QColor colour_at(const QImage& grabbed, QPoint p) {
    return grabbed.pixelColor(p);
}

// Compares the red, green and blue channels separately and ignores alpha. With the default
// tolerance, (77, 200, 214) is near teal (74, 203, 214), since no channel is off by more than 3,
// but (78, 203, 214) is not.
bool near(const QColor& a, const QColor& b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

::testing::AssertionResult colour_is(const QImage& grabbed, QPoint p, const QColor& expected,
                                     int tolerance = 3) {
    // The outcome is returned as an AssertionResult rather than asserted here, so the failure is
    // reported at the caller's line, and the caller can add its own words after the pixel's
    // position and colours.
    const QColor c = colour_at(grabbed, p);
    if (near(c, expected, tolerance))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "pixel (" << p.x() << ", " << p.y() << ") is " << c.name().toStdString()
           << ", expected " << expected.name().toStdString();
}

// Counts the pixels of `area` within `tolerance` of `colour`.
int count_colour(const QImage& grabbed, QRect area, const QColor& colour, int tolerance) {
    int n = 0;
    // A QRect's bottom() and right() are the last row and column inside it, hence the <= in both
    // loops. The 20 by 20 area at (70, 100) runs over x 70 to 89 and y 100 to 119, which is 400
    // pixels. The bool from near() adds 1 for a match and 0 otherwise.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += near(grabbed.pixelColor(x, y), colour, tolerance);
    return n;
}

// Collects Qt's warnings (a style sheet that fails to parse is reported only as one).
class WarningLog {
public:
    // Starts with an empty list and replaces the process-wide message handler for as long as the
    // object lives. A Qt message handler is a plain function pointer, so the lambda cannot capture
    // this object and writes to the static list instead. Warnings and anything graver are kept,
    // debug and info messages are dropped, and nothing is passed on to the previous handler.
    WarningLog() {
        messages().clear();
        previous_ =
            qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& m) {
                if (type != QtDebugMsg && type != QtInfoMsg)
                    messages() << m;
            });
    }
    // Puts back the handler that was in force before, so messages of later tests are not
    // swallowed. The collected list is static and outlives the object until the next WarningLog
    // clears it. Nested logs would share that one list, the inner one wiping what the outer had
    // gathered.
    ~WarningLog() { qInstallMessageHandler(previous_); }
    static QStringList& messages() {
        static QStringList all;
        return all;
    }

private:
    QtMessageHandler previous_;
};

// Fixture shared by the tests below. It keeps no pages or other state of its own: a test builds
// the forms it needs and destroys them when it ends.
class Forms : public ::testing::Test {
protected:
    // Runs before each test, and therefore many times in one process, so init_resources has to
    // bear being repeated. The style sheets and the image tests both use paths under ":/resource",
    // which need the resources registered.
    void SetUp() override { assistant::init_resources(); }
};

// ---- pages ----

struct PageRow {
    // Serves both as the key into builders() and as the object name the page must carry.
    const char* form;
    QSize size;
    QSize minimum;                      // (0, 0): none set
    // Either the page itself, where this equals the form's name, or its child "frame", as on the
    // Import and Update pages.
    const char* background_on;          // the widget that carries page_background
    std::vector<const char*> stacking;  // the frame's children, bottom to top
};

// clang-format off
const std::vector<PageRow> page_rows = {
    {"MainWindow", {460, 424}, {0, 0}, "MainWindow",
     {"pwd_label", "user_label", "label_5", "label_2", "lineEdit", "lineEdit_2", "pushButton",
      "graphicsView", "error_label_1", "error_graphic", "error_label_2", "error_label_4",
      "error_label_3", "pushButton_2"}},
    {"Scan", {700, 464}, {700, 464}, "Scan", {"label_2", "pushButton"}},
    {"Scan_progress", {700, 464}, {700, 464}, "Scan_progress", {"label", "progressBar"}},
    {"Scan_found", {700, 464}, {700, 464}, "Scan_found", {"label_2", "label_3", "pushButton", "pushButton_2"}},
    {"Scan_again", {700, 464}, {700, 464}, "Scan_again", {"label_2", "label_3", "pushButton"}},
    {"Import", {700, 464}, {0, 0}, "frame",
     {"label_3", "graphicsView", "pushButton", "label", "label_2", "error_label_1", "error_graphic",
      "error_label_2", "pushButton_2", "fileView"}},
    {"Import_progress", {700, 464}, {700, 464}, "Import_progress", {"label", "progressBar"}},
    {"Update", {700, 464}, {700, 464}, "frame",
     {"graphicsView", "label_7", "label_4", "label_5", "graphicsView_2", "pushButton", "fileView"}},
    {"Update_progress", {700, 464}, {700, 464}, "Update_progress", {"label", "progressBar"}},
    {"Update_reboot", {700, 464}, {700, 464}, "Update_reboot", {"label", "label_2", "label_3", "pushButton"}},
};
// clang-format on

QWidget* frame_parent(QWidget* page) {
    // A QMainWindow keeps its content inside a central widget, so the login window has one more
    // level between page and frame than the other pages.
    auto* main_window = qobject_cast<QMainWindow*>(page);
    return main_window ? main_window->centralWidget() : page;
}

// Checks each row of page_rows on a page that has not been shown, so the sizes are those the form
// sets and no window manager has had a chance to change them. The dialogs and their layouts are
// not in this table.
TEST_F(Forms, EveryPageHasItsSizeTitleFrameAndStacking) {
    for (const PageRow& row : page_rows) {
        SCOPED_TRACE(row.form);
        const auto page = build(row.form);
        EXPECT_EQ(page->objectName(), row.form);
        EXPECT_EQ(page->size(), row.size);
        EXPECT_EQ(page->minimumSize(), row.minimum);
        EXPECT_EQ(page->windowTitle(), "Sarn K7 Update Assistant");

        // The frame has to be found before anything else is read from it, so a miss ends the test
        // instead of leading to a null pointer.
        auto* frame = child<QFrame>(page.get(), "frame");
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->parentWidget(), frame_parent(page.get()));
        EXPECT_EQ(frame->geometry(), QRect(QPoint(0, 0), row.size));

        // findChild looks through descendants and never returns the object it is called on, so the
        // page has to be picked by comparing names when it carries the background itself.
        QWidget* carrier = page->objectName() == row.background_on
                               ? page.get()
                               : child(page.get(), row.background_on);
        ASSERT_NE(carrier, nullptr);
        // The prefix accepts both spellings of the background, "page_background" and
        // "page_background:rgb". Both give white, and the exact text of each is compared in the
        // style tests.
        EXPECT_TRUE(
            carrier->property(assistant::style_property).toString().startsWith("page_background"));

        // Qt keeps the widgets in children() in stacking order, with later ones drawn over earlier
        // ones, so the list of names is the stacking itself. Objects that are not widgets may sit
        // in the same list and are skipped.
        QStringList order;
        for (QObject* o : frame->children())
            if (o->isWidgetType())
                order << o->objectName();
        QStringList expected;
        for (const char* name : row.stacking) expected << name;
        EXPECT_EQ(order, expected) << "stacking order, bottom to top";
    }
}

// Covers what the page table leaves out for the login window. The minimum size sits on the central
// widget, while the window itself has none set, and the window's sheet must be the rgb() spelling
// word for word, where the page table checks only the start of the style's name.
TEST_F(Forms, LoginWindowCentralWidgetHoldsTheFrame) {
    const auto page = build("MainWindow");
    auto* window = qobject_cast<QMainWindow*>(page.get());
    ASSERT_NE(window, nullptr);
    ASSERT_NE(window->centralWidget(), nullptr);
    EXPECT_EQ(window->centralWidget()->objectName(), "centralWidget");
    EXPECT_EQ(window->centralWidget()->minimumSize(), QSize(460, 424));
    EXPECT_EQ(window->styleSheet(), "background-color: rgb(255, 255, 255);");
}

// ---- widgets ----

constexpr Qt::Alignment centred = Qt::AlignCenter;
// QLabel and QLineEdit report horizontal and vertical alignment as one combined value, so both
// halves must be named for an equality check to hold.
constexpr Qt::Alignment left_middle = Qt::AlignLeft | Qt::AlignVCenter;
constexpr Qt::Alignment right_middle = Qt::AlignRight | Qt::AlignVCenter;

// One expected widget. Empty optionals and a zero font size switch the matching check off, so a
// row states just what matters for its widget. The geometry is in the coordinates of the frame,
// the parent of every widget listed.
struct WidgetRow {
    const char* form;
    const char* name;
    const char* kind;
    QRect geometry;
    // No value means the text is not compared here, as for the rich-text notes, which have their
    // own test. An empty string is a real expectation: error_label_1 with "" must hold no text.
    std::optional<QString> text;         // label or button text, or line edit placeholder
    std::optional<Qt::Alignment> align;  // labels and line edits
    int pixel_size = 0;                  // font size the sheet gives, 0: none
};

// clang-format off
const std::vector<WidgetRow> widget_rows = {
    // Login window
    {"MainWindow", "label_5", "QLabel", {60, 52, 340, 26}, "Sarn K7 Update Assistant", centred, 20},
    {"MainWindow", "label_2", "QLabel", {60, 98, 340, 42},
     "Log in with your Ostrel ID to update your \nSarn K7.", centred, 16},
    {"MainWindow", "lineEdit", "QLineEdit", {76, 185, 308, 21}, "Ostrel ID (Email)", left_middle, 16},
    {"MainWindow", "lineEdit_2", "QLineEdit", {76, 245, 274, 21}, "Password", {}, 16},
    {"MainWindow", "pushButton", "QPushButton", {60, 324, 340, 40}, "Log In", {}, 18},
    {"MainWindow", "graphicsView", "QGraphicsView", {366, 244, 24, 24}, {}, {}},
    {"MainWindow", "error_label_1", "QLabel", {60, 90, 340, 68}, "", {}},
    {"MainWindow", "error_graphic", "QGraphicsView", {70, 100, 20, 20}, {}, {}},
    {"MainWindow", "error_label_2", "QLabel", {106, 98, 278, 51},
     "Incorrect Ostrel ID or password. Please \nenter again or go to the Sarn app to \nretrieve your password.", {}, 14},
    {"MainWindow", "user_label", "QLabel", {60, 176, 340, 40}, "", {}},
    {"MainWindow", "pwd_label", "QLabel", {60, 236, 340, 40}, "", {}},
    {"MainWindow", "error_label_3", "QLabel", {106, 98, 278, 51},
     "Couldn't find the main Sarn. Make sure \nyou are connected to the Sarn's network \nor refer to", {}, 14},
    {"MainWindow", "error_label_4", "QLabel", {106, 98, 278, 51},
     "Only the owner can use this tool to update \nthe Sarn. Please log in with the owner's \naccount.", {}, 14},
    {"MainWindow", "pushButton_2", "QPushButton", {172, 132, 70, 16}, "FAQ-0000", {}, 14},
    // Scan pages
    {"Scan", "label_2", "QLabel", {100, 120, 500, 64},
     "Make sure your Sarn K7 units are running normally \nand this computer is connected to the Sarn network.", centred, 18},
    {"Scan", "pushButton", "QPushButton", {280, 264, 140, 40}, "Scan", {}, 18},
    {"Scan_progress", "label", "QLabel", {100, 120, 500, 64},
     "Scanning for Sarn K7 units in your network... This may \ntake about 10 seconds.", centred, 18},
    {"Scan_progress", "progressBar", "QProgressBar", {100, 264, 500, 8}, {}, {}},
    {"Scan_found", "label_2", "QLabel", {100, 120, 500, 32}, "3 Sarn K7 units found.", centred, 18},
    {"Scan_found", "label_3", "QLabel", {100, 320, 500, 21},
     "Some units not found?" + QString(19, ' '), centred, 16},
    {"Scan_found", "pushButton", "QPushButton", {280, 264, 140, 40}, "Next", {}, 18},
    {"Scan_found", "pushButton_2", "QPushButton", {390, 322, 80, 17}, "Scan again", {}, 16},
    {"Scan_again", "label_2", "QLabel", {100, 120, 500, 32}, "No Sarn K7 unit found.", centred, 18},
    {"Scan_again", "label_3", "QLabel", {100, 168, 500, 22},
     "Make sure this computer is connected to the Sarn network.", centred, 14},
    {"Scan_again", "pushButton", "QPushButton", {280, 270, 140, 40}, "Scan Again", {}, 18},
    // Import pages
    {"Import", "label_3", "QLabel", {110, 102, 480, 40}, {}, centred, 14},
    {"Import", "graphicsView", "QGraphicsView", {320, 202, 60, 60}, {}, {}},
    {"Import", "pushButton", "QPushButton", {280, 327, 140, 40}, "Choose File", {}, 18},
    {"Import", "label", "QLabel", {100, 383, 500, 21}, "Or drag the file here", centred, 16},
    {"Import", "label_2", "QLabel", {100, 60, 500, 32}, "Import the update file.", centred, 18},
    {"Import", "error_label_1", "QLabel", {100, 48, 500, 40}, "", {}},
    {"Import", "error_graphic", "QGraphicsView", {116, 58, 20, 20}, {}, {}},
    {"Import", "error_label_2", "QLabel", {146, 60, 438, 17},
     "Unable to import the file. Please choose the correct update file (.bin) .", {}, 14},
    {"Import", "pushButton_2", "QPushButton", {263, 122, 259, 16}, "DOWNLOAD_PAGE_URL", {}, 14},
    {"Import", "fileView", "QGraphicsView", {150, 150, 400, 170}, {}, {}},
    {"Import_progress", "label", "QLabel", {100, 120, 500, 32}, "Importing the file...", centred, 18},
    {"Import_progress", "progressBar", "QProgressBar", {100, 264, 500, 8}, {}, {}},
    // Update pages
    {"Update", "graphicsView", "QGraphicsView", {332, 60, 36, 36}, {}, {}},
    {"Update", "label_7", "QLabel", {100, 120, 500, 64},
     "File xxxxxxxxxxxxxxxxxxxxxxxxxxxxx.bin imported.", centred, 20},
    {"Update", "label_4", "QLabel", {100, 190, 250, 20}, "Choose a new file ", right_middle, 14},
    {"Update", "label_5", "QLabel", {350, 190, 250, 20}, "or drag the file here", left_middle, 14},
    {"Update", "graphicsView_2", "QGraphicsView", {320, 242, 60, 60}, {}, {}},
    {"Update", "pushButton", "QPushButton", {290, 364, 120, 40}, "Update", {}, 18},
    {"Update", "fileView", "QGraphicsView", {150, 215, 400, 140}, {}, {}},
    {"Update_progress", "label", "QLabel", {100, 120, 500, 64},
     "Updating... This may take about 2 minutes. Please keep the \n"
     "Sarn units powered on and connected to the network.", centred, 18},
    {"Update_progress", "progressBar", "QProgressBar", {100, 264, 500, 8}, {}, {}},
    {"Update_reboot", "label", "QLabel", {100, 60, 500, 32},
     "Sarn units will be rebooted to complete the update.", left_middle, 18},
    {"Update_reboot", "label_2", "QLabel", {100, 152, 500, 21}, "Troubleshooting", left_middle, 16},
    {"Update_reboot", "label_3", "QLabel", {100, 216, 500, 131}, {}, Qt::AlignLeft | Qt::AlignTop, 14},
    {"Update_reboot", "pushButton", "QPushButton", {410, 248, 85, 16}, "Update Again", {}, 14},
};
// clang-format on

TEST_F(Forms, EveryWidgetHasItsKindPlaceTextAndAlignment) {
    // Must exist before the first page is built, because sheets are set during building and parsed
    // by the time the page is shown, and a parse problem at either moment has to reach the list
    // checked at the end.
    WarningLog warnings;
    std::map<QString, std::unique_ptr<QWidget>> pages;
    // The pages are built and shown once and kept in a map, since many rows refer to the same
    // form. They stay alive until the test ends, so the widget pointers taken in the loop below
    // remain valid.
    for (const auto& [name, builder] : builders()) {
        pages[name] = builder();
        shown(pages[name].get());  // polished, so the sheets' font sizes are in effect
    }
    for (const WidgetRow& row : widget_rows) {
        SCOPED_TRACE(std::string(row.form) + " " + row.name);
        // Asks for a plain QWidget so that a widget of the wrong class is still found, and the
        // class comparison two lines on can then name the class it really has.
        QWidget* w = child(pages.at(row.form).get(), row.name);
        ASSERT_NE(w, nullptr);
        EXPECT_STREQ(w->metaObject()->className(), row.kind);
        EXPECT_EQ(w->geometry(), row.geometry);
        // A direct child of the frame has its geometry in frame coordinates. Were a widget nested
        // deeper, the same numbers would put it elsewhere on the page.
        EXPECT_EQ(w->parentWidget()->objectName(), "frame");

        // The style is looked up through the widget's own property, so this check follows the
        // form: if the form names another style, that style's font flag decides. QFont::family()
        // gives the family that was asked for, so the check holds even on a machine where Arial is
        // replaced by another font.
        const QString style_name = w->property(assistant::style_property).toString();
        if (assistant::style(style_name).arial_font) {
            EXPECT_EQ(w->font().family(), "Arial");
        }
        // pixelSize() is -1 for a font whose size was given in points, so a sheet that did not
        // take effect shows up here as a mismatch.
        if (row.pixel_size) {
            EXPECT_EQ(w->font().pixelSize(), row.pixel_size);
        }

        if (auto* label = qobject_cast<QLabel*>(w)) {
            if (row.text) {
                EXPECT_EQ(label->text(), *row.text);
            }
            if (row.align) {
                EXPECT_EQ(label->alignment(), *row.align);
            }
            // Without word wrap, a line breaks only where the text itself has a break. This keeps
            // the fixed line breaks in the table meaningful and makes a label's size hint its full
            // natural width, which the fitting test relies on.
            EXPECT_FALSE(label->wordWrap());
        } else if (auto* button = qobject_cast<QPushButton*>(w)) {
            if (row.text) {
                EXPECT_EQ(button->text(), *row.text);
            }
            // The prefix covers the variants too, such as "link_button:16". WA_SetCursor tells
            // whether a cursor was set on the button itself rather than inherited, so link buttons
            // must set the arrow explicitly and other buttons must set none.
            const bool link = style_name.startsWith("link_button");
            EXPECT_EQ(button->testAttribute(Qt::WA_SetCursor), link);
            if (link) {
                EXPECT_EQ(button->cursor().shape(), Qt::ArrowCursor);
            }
        } else if (auto* line = qobject_cast<QLineEdit*>(w)) {
            // A placeholder is drawn only while the line is empty, so text left in the form would
            // hide the prompt.
            EXPECT_TRUE(line->text().isEmpty());
            if (row.text) {
                EXPECT_EQ(line->placeholderText(), *row.text);
            }
            if (row.align) {
                EXPECT_EQ(line->alignment(), *row.align);
            }
        }
    }
    // Read after every page has been shown, so one bad sheet in any form fails the test even if no
    // row looks at the widget that carries it.
    EXPECT_TRUE(WarningLog::messages().isEmpty())
        << WarningLog::messages().join("\n").toStdString();
}

// What the pages and the user rely on beyond geometry and text: the password is hidden as it is
// typed, the input frames take the focus the login window watches, files can be dropped, and the
// progress pages count from 0 to 100 without a percentage.
TEST_F(Forms, PropertiesThePagesRelyOn) {
    const auto login = build("MainWindow");
    EXPECT_EQ(child<QLineEdit>(login.get(), "lineEdit_2")->echoMode(), QLineEdit::Password);
    // A QLabel takes no focus by default, so these two need the policy from the form. StrongFocus
    // accepts focus both by click and by the Tab key.
    for (const char* frame_label : {"user_label", "pwd_label"})
        EXPECT_EQ(child(login.get(), frame_label)->focusPolicy(), Qt::StrongFocus) << frame_label;

    const auto import = build("Import");
    EXPECT_TRUE(child(import.get(), "fileView")->acceptDrops());

    const auto update = build("Update");
    EXPECT_TRUE(child(update.get(), "fileView")->acceptDrops());

    // The range is checked at both ends because a QProgressBar with minimum and maximum both 0
    // turns into a busy indicator that shows no progress.
    for (const char* form : {"Scan_progress", "Import_progress", "Update_progress"}) {
        const auto page = build(form);
        auto* bar = child<QProgressBar>(page.get(), "progressBar");
        EXPECT_FALSE(bar->isTextVisible()) << form;
        EXPECT_EQ(bar->minimum(), 0) << form;
        EXPECT_EQ(bar->maximum(), 100) << form;
    }
}

// The paragraphs of a rich-text label and their line heights (0: none set).
std::vector<std::pair<QString, int>> paragraphs(QLabel* label) {
    // Parses the label's HTML in a document of its own, so neither fonts nor the label's width
    // influence the result. A block is one paragraph: an empty paragraph yields an entry with
    // empty text, while a line break inside a paragraph does not start a new one.
    QTextDocument doc;
    doc.setHtml(label->text());
    std::vector<std::pair<QString, int>> out;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        const QTextBlockFormat f = b.blockFormat();
        // lineHeight() is a percentage only for the proportional type. For other types the number
        // means something else or nothing, so 0 is reported: a paragraph set to 100 % gives 100,
        // one with no line height gives 0.
        const bool proportional = f.lineHeightType() == QTextBlockFormat::ProportionalHeight;
        out.emplace_back(b.text(), proportional ? int(f.lineHeight()) : 0);
    }
    return out;
}

// Compares the notes by paragraph rather than by HTML source, so markup that changes neither the
// paragraphs' text nor their line height may differ. Trailing spaces count as text, which is why
// several expected strings end in one.
TEST_F(Forms, RichTextNotesHoldTheirParagraphs) {
    const auto import = build("Import");
    auto* note = child<QLabel>(import.get(), "label_3");
    // A QLabel in its default text mode uses this same guess to choose between markup and plain
    // text. If it failed, the user would see the raw tags.
    EXPECT_TRUE(Qt::mightBeRichText(note->text()));
    const std::vector<std::pair<QString, int>> import_expected = {
        {"To get the update file (.bin), download and extract the latest firmware ", 100},
        {"package from DOWNLOAD_PAGE_URL.", 100}};
    EXPECT_EQ(paragraphs(note), import_expected);

    // The two empty strings at the end are real blank paragraphs in the note. Removing them from
    // the form changes the label's height as well as this list.
    const auto reboot = build("Update_reboot");
    const std::vector<std::pair<QString, int>> reboot_expected = {
        {"Q: Sarn unit is not updated to the latest firmware .", 0},
        {"A: Connect your computer to this Sarn unit via an Ethernet cable or wirelessly, ", 0},
        {"then update it again using this Update Assistant. ", 0},
        {"", 0},
        {"", 0}};
    EXPECT_EQ(paragraphs(child<QLabel>(reboot.get(), "label_3")), reboot_expected);
}

// ---- styles ----

// Every style sheet, written out as the widgets must receive it.
const std::vector<std::pair<const char*, const char*>> sheet_rows = {
    {"page_background", "background-color: #FFFFFF;"},
    {"page_background:rgb", "background-color: rgb(255, 255, 255);"},
    {"primary_button",
     "QPushButton {\n"
     "    background-image: linear-gradient(48deg, #4ACBD6 0%, #2FC0DF 100%);\n"
     "    border-radius: 4px;\n"
     "    background-color: rgba(74,203,214,1);\n"
     "    font: 18px \"Arial\";\n"
     "    color: #FFFFFF;\n"
     "    text-align: center;\n"
     "}\n"
     "QPushButton:hover {\n"
     "    background-color: rgba(74,203,214,0.85);\n"
     "}\n"
     "QPushButton:checked {\n"
     "    background-color: rgba(74,203,214,1);\n"
     "}\n"
     "QPushButton:focus {\n"
     "    border: 2px solid #006D77;\n"
     "}"},
    {"primary_button:disabled",
     "QPushButton {\n"
     "    background-image: linear-gradient(48deg, #4ACBD6 0%, #2FC0DF 100%);\n"
     "    border-radius: 4px;\n"
     "    background-color: rgba(74,203,214,1);\n"
     "    font: 18px \"Arial\";\n"
     "    color: #FFFFFF;\n"
     "    text-align: center;\n"
     "}\n"
     "QPushButton:hover {\n"
     "    background-color: rgba(74,203,214,0.85);\n"
     "}\n"
     "QPushButton:checked {\n"
     "    background-color: rgba(74,203,214,1);\n"
     "}\n"
     "QPushButton:focus {\n"
     "    border: 2px solid #006D77;\n"
     "}\n"
     "QPushButton:disabled {\n"
     "    background-color: rgba(74,203,214,0.5);\n"
     "}"},
    {"link_button",
     "* {\n    background-color: #FFFFFF;\n    border-width: 1px;\n    border-color: #2FC0DF;\n"
     "    border-style: none none solid none;\n    font-size: 14px;\n    color: #2FC0DF;\n"
     "    text-align: center;\n}\n"
     "QPushButton:focus {\n    border: 2px solid #006D77;\n}"},
    {"link_button:banner14",
     "* {\n    background-color: #FFF2F5;\n    border-width: 1px;\n    border-color: #2FC0DF;\n"
     "    border-style: none none solid none;\n    font-size: 14px;\n    color: #2FC0DF;\n"
     "    text-align: center;\n}\n"
     "QPushButton:focus {\n    border: 2px solid #006D77;\n}"},
    {"link_button:16",
     "* {\n    background-color: #FFFFFF;\n    border-width: 1px;\n    border-color: #2FC0DF;\n"
     "    border-style: none none solid none;\n    font-size: 16px;\n    color: #2FC0DF;\n"
     "    text-align: center;\n}\n"
     "QPushButton:focus {\n    border: 2px solid #006D77;\n}"},
    {"error_banner", "background: #FFF2F5;\nborder: 0.5px solid #FF2954;\nborder-radius: 4px;"},
    {"error_icon", "border-image: url(:/resource/assets/Failed备份.png);\nbackground: #FFF2F5;"},
    {"error_text", "font-family: Arial;\nfont-size: 14px;\ncolor: #212121;\nbackground: #FFF2F5;"},
    {"error_text:background-color",
     "font-family: Arial;\nfont-size: 14px;\ncolor: #212121;\nbackground-color: #FFF2F5;"},
    {"heading_text", "font-size: 18px;\ncolor: #36444B;\ntext-align: center;\nline-height: 32px;"},
    {"heading_text:left", "font-size: 18px;\ncolor: #36444B;\nline-height: 32px;"},
    {"title_text", "font: 20px \"微软雅黑\";"},
    {"subtitle_text", "font: 16px \"微软雅黑 Light\";"},
    {"subtitle_text:14", "font: 14px \"微软雅黑 Light\";"},
    {"subtitle_text:14teal",
     "* {\n    font: 14px \"微软雅黑 Light\";\n    color: rgba(74,203,214,1);\n}\n"
     "QLabel:focus {\n    border: 2px solid #006D77;\n}"},
    {"note_text:20", "font-size: 14px;\ncolor: #9AA1AD;\ntext-align: center;\nline-height: 20px;"},
    {"note_text:22", "font-size: 14px;\ncolor: #9AA1AD;\ntext-align: center;\nline-height: 22px;"},
    {"note_text:22left", "font-size: 14px;\ncolor: #9AA1AD;\nline-height: 22px;"},
    {"note_text:16", "font-size: 16px;\ncolor: #9AA1AD;"},
    {"hint_text", "font-size: 16px;\ncolor: #9AA1A5;\ntext-align: center;"},
    {"progress_bar",
     "QProgressBar {\n    background: #E9EFF2;\n    border: 0 solid #FFFFFF;\n    border-radius: "
     "4px;\n}\n"
     "QProgressBar::chunk {\n    background-color: #4ACBD6;\n    border: 0 solid #FFFFFF;\n"
     "    border-radius: 4px;\n}"},
    {"input_frame",
     "* {\n    border: 1 solid #9AA1AD;\n    border-radius: 4px;\n}\n"
     "QLabel:focus {\n    border: 2px solid #006D77;\n}"},
    {"input_frame:focus",
     "* {\n    border: 1 solid #10C1D0;\n    border-radius: 4px;\n}\n"
     "QLabel:focus {\n    border: 2px solid #006D77;\n}"},
    {"input_text", "border: 0 solid #FFFFFF;\nfont: 16px \"Arial\";"},
    {"focus_ring",
     "border-image: none;\nborder: 2px solid #006D77;\nborder-radius: 4px;\nbackground: "
     "transparent;"},
    {"drop_area", "background-color: rgba(255, 255, 255, 0);\nborder: 0 solid #FFFFFF;"},
    {"picture:Upload", "border-image: url(:/resource/assets/Upload.png);"},
    {"picture:Failed备份", "border-image: url(:/resource/assets/Failed备份.png);"},
    {"picture:Failed备份 2", "border-image: url(\":/resource/assets/Failed备份 2.png\");"},
    {"picture:Visible", "border-image: url(:/resource/assets/Visible.png);"},
    {"picture:Invisible", "border-image: url(:/resource/assets/Invisible.png);"},
    {"picture:Close", "border-image: url(:/resource/assets/Close.png);"},
};

// Checks the styles in both directions: each row must match the program's sheet character for
// character, and the program may have no style without a row. Adding or renaming a style therefore
// means editing sheet_rows and, if the flag is set, the Arial list.
TEST_F(Forms, EveryStyleHasItsSheetAndFont) {
    QStringList expected_names;
    for (const auto& [name, sheet] : sheet_rows) {
        SCOPED_TRACE(name);
        // Style names and sheets contain Chinese characters, stored as UTF-8 in the source, so
        // they must be decoded with fromUtf8. The widget names that child() looks up are plain
        // ASCII, for which fromLatin1 does.
        expected_names << QString::fromUtf8(name);
        EXPECT_EQ(assistant::style(QString::fromUtf8(name)).sheet, QString::fromUtf8(sheet));
    }
    // style_names() is expected in sorted order, so the rows, which are grouped by purpose, are
    // sorted before comparing. A list with the right names in another order fails.
    expected_names.sort();
    EXPECT_EQ(assistant::style_names(), expected_names);

    const QStringList arial = {"link_button",
                               "link_button:banner14",
                               "link_button:16",
                               "error_text",
                               "error_text:background-color",
                               "heading_text",
                               "heading_text:left",
                               "note_text:20",
                               "note_text:22",
                               "note_text:22left",
                               "note_text:16",
                               "hint_text"};
    // Loops over the program's own names instead of the list above, so a style that sets the flag
    // without being listed fails just like a listed one that lacks it.
    for (const QString& name : assistant::style_names())
        EXPECT_EQ(assistant::style(name).arial_font, arial.contains(name)) << name.toStdString();
}

// The first name is misspelt on purpose and the second uses a variant that does not exist. They
// reach the lookup by its two ways in: directly through apply_style, and through the property that
// apply_styles reads. The second case also shows that apply_styles handles the widget it is given,
// not just its children.
TEST_F(Forms, UnknownStyleNameIsRefused) {
    QLabel label;
    EXPECT_THROW(assistant::apply_style(&label, "primary_buton"), qrxv2::compat::LookupError);
    label.setProperty(assistant::style_property, "heading_text:right");
    EXPECT_THROW(apply_styles(&label), qrxv2::compat::LookupError);
}

// Applying a second style must replace the sheet, not add to it. This is how one widget can change
// its look while the program runs, as when an input frame gains the focus colour.
TEST_F(Forms, ApplyingAStyleAgainSwapsTheSheet) {
    const auto login = build("MainWindow");
    QWidget* frame = child(login.get(), "user_label");
    assistant::apply_style(frame, "input_frame:focus");
    EXPECT_EQ(frame->styleSheet(), assistant::style("input_frame:focus").sheet);
    // The line above compares with the program's own table, which would also pass if the wrong
    // sheet were stored there. This one pins the focus colour itself.
    EXPECT_TRUE(frame->styleSheet().contains("border: 1 solid #10C1D0;"));
    QWidget* eye = child(login.get(), "graphicsView");
    assistant::apply_style(eye, "picture:Visible");
    EXPECT_EQ(eye->styleSheet(), "border-image: url(:/resource/assets/Visible.png);");
    // The property has to follow the sheet. If it kept the old name, a later apply_styles over the
    // page would bring back the look from the form.
    EXPECT_EQ(eye->property(assistant::style_property).toString(), "picture:Visible");
}

// ---- what a user can read and reach ----

// A form with the settings' values where the pages put them in place of the forms' placeholders.
std::unique_ptr<QWidget> build_as_shown(const QString& form) {
    // Starts from the bare form and changes texts only, so geometry and styles stay the same.
    // Forms other than Import and MainWindow come back unchanged. The fitting and reachability
    // tests use this, since a caption that fits as a placeholder may not fit with its real value.
    auto page = build(form);
    const QString url = QString::fromLatin1(assistant::settings::download_page_url);
    const QString placeholder = QString::fromLatin1(assistant::settings::download_page_placeholder);
    if (form == "Import") {
        auto* note = page->findChild<QLabel*>("label_3");
        // The placeholder is replaced inside the note's HTML, so the markup around it survives.
        // The button that lies over that place in the note gets the same address, and the two
        // texts must stay equal for them to cover each other.
        note->setText(note->text().replace(placeholder, url));
        page->findChild<QPushButton*>("pushButton_2")->setText(url);
    } else if (form == "MainWindow") {
        page->findChild<QPushButton*>("pushButton_2")
            ->setText(assistant::settings::help_article_caption());
    }
    return page;
}

// Names the font that is really used, through QFontInfo, so that a failure on another machine
// shows which substitute was measured. Call it on a widget that has been shown, or it reports the
// font from before the sheet took effect.
std::string font_of(const QWidget* w) {
    const QFontInfo info(w->font());
    return info.family().toStdString() + " " + std::to_string(info.pixelSize()) + "px";
}

// The update page's title at its longest one-line file name (48 characters, after which the page
// breaks it in two) is 24 px too wide for its 500 where the Chinese UI font that its style names
// is missing and a wider one stands in (DejaVu Sans here); with that font it fits.
bool overflow_known(const QString& form, const QLabel* label) {
    // The label's font() holds the family the style asked for, and QFontInfo the one found for it,
    // so a difference means a substitute is in use. Both the form and the label have to match as
    // well, which keeps the exception to this one title; its height is still checked.
    const bool stand_in = QFontInfo(label->font()).family() != label->font().family();
    return stand_in && form == "Update" && label->objectName() == "label_7";
}

// The fonts are the ones the program asks for through its styles, as this machine's font
// configuration resolves them (Arial: an Arial-metric font; the Chinese UI font: its fallback).
TEST_F(Forms, EveryTextFitsItsWidgetInTheFontItIsDrawnWith) {
    for (const auto& [form, builder] : builders()) {
        const auto page = build_as_shown(form);
        shown(page.get());  // polished, so the sheets' fonts are in effect
        for (QLabel* label : page->findChildren<QLabel*>()) {
            // Labels without text serve as boxes, such as the login window's input frames and the
            // failure banner, and have nothing to measure.
            if (label->text().isEmpty())
                continue;
            SCOPED_TRACE(form.toStdString() + " " + label->objectName().toStdString() + " in " +
                         font_of(label));
            // The label's own measure of its text, frame and margins included.
            const QSize needed = label->sizeHint();
            if (!overflow_known(form, label)) {
                EXPECT_LE(needed.width(), label->width()) << label->text().toStdString();
            }
            // Applies to the title excused above too, since a substitute font may make the line
            // wider but must not push it out of its box.
            EXPECT_LE(needed.height(), label->height()) << label->text().toStdString();
        }
        for (QAbstractButton* button : page->findChildren<QAbstractButton*>()) {
            SCOPED_TRACE(form.toStdString() + " " + button->objectName().toStdString() + " in " +
                         font_of(button));
            // A caption has no margins of its own: its ink must fit the button.
            const QFontMetrics metrics(button->font());
            EXPECT_LE(metrics.horizontalAdvance(button->text()), button->width())
                << button->text().toStdString();
            // Measures the ink of the caption rather than the font's line height, which includes
            // room above and below the letters. The links are only 16 pixels high with 14 pixel
            // text, so a check on the full line height could fail although nothing is cut off.
            EXPECT_LE(metrics.tightBoundingRect(button->text()).height(), button->height())
                << button->text().toStdString();
        }
    }
}

// What a user can click, type into or drop a file on: buttons, input lines, the drop areas and
// the login window's eye, which shows the password when pressed.
bool interactive(const QString& form, const QWidget* w) {
    // The casts accept derived classes as well. Drop areas are known by their style, as they are
    // QGraphicsViews just like the plain pictures. The eye needs the form's name beside its own,
    // because Import and Update also have a "graphicsView" that merely shows a picture.
    return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QLineEdit*>(w) ||
           w->property(assistant::style_property).toString() == "drop_area" ||
           (form == "MainWindow" && w->objectName() == "graphicsView");
}

// One allowed pair of siblings, with the order being part of the rule: the same two widgets
// stacked the other way round give a different entry and fail.
struct Overlap {
    const char* form;
    const char* lower;
    const char* upper;
};

// The overlaps the forms mean: the failure boxes of the login window and the import page lie
// over the (sub)title they replace; the login window's input frames lie under the input lines
// and the eye; a link lies in the room its text leaves for it (the import note, the "Some units
// not found?" hint, the troubleshooting note); the upload pictures lie under the transparent
// drop areas.
// clang-format off
const std::vector<Overlap> meant_overlaps = {
    {"MainWindow", "pwd_label", "lineEdit_2"},      {"MainWindow", "pwd_label", "graphicsView"},
    {"MainWindow", "user_label", "lineEdit"},
    {"MainWindow", "label_2", "error_label_1"},     {"MainWindow", "label_2", "error_graphic"},
    {"MainWindow", "label_2", "error_label_2"},     {"MainWindow", "label_2", "error_label_4"},
    {"MainWindow", "label_2", "error_label_3"},     {"MainWindow", "label_2", "pushButton_2"},
    {"MainWindow", "error_label_1", "error_graphic"}, {"MainWindow", "error_label_1", "error_label_2"},
    {"MainWindow", "error_label_1", "error_label_4"}, {"MainWindow", "error_label_1", "error_label_3"},
    {"MainWindow", "error_label_1", "pushButton_2"},  {"MainWindow", "error_label_2", "error_label_4"},
    {"MainWindow", "error_label_2", "error_label_3"}, {"MainWindow", "error_label_2", "pushButton_2"},
    {"MainWindow", "error_label_4", "error_label_3"}, {"MainWindow", "error_label_4", "pushButton_2"},
    {"MainWindow", "error_label_3", "pushButton_2"},
    {"Import", "label_2", "error_label_1"},         {"Import", "label_2", "error_graphic"},
    {"Import", "label_2", "error_label_2"},         {"Import", "error_label_1", "error_graphic"},
    {"Import", "error_label_1", "error_label_2"},
    {"Import", "label_3", "pushButton_2"},          {"Import", "graphicsView", "fileView"},
    {"Scan_found", "label_3", "pushButton_2"},
    {"Update", "graphicsView_2", "fileView"},
    {"Update_reboot", "label_3", "pushButton"},
    {"Host_key_changed", "error_label_1", "error_graphic"},  {"Host_key_changed", "error_label_1", "message_label"},
    {"Host_key_changed", "error_label_1", "recorded_caption"}, {"Host_key_changed", "error_label_1", "recorded_fingerprint"},
    {"Host_key_changed", "error_label_1", "new_caption"},   {"Host_key_changed", "error_label_1", "new_fingerprint"},
    {"Main_unit_ambiguous", "error_label_1", "error_graphic"},  {"Main_unit_ambiguous", "error_label_1", "message_label"},
    {"Main_unit_ambiguous", "error_label_1", "addresses_caption"}, {"Main_unit_ambiguous", "error_label_1", "addresses"},
};
// clang-format on

TEST_F(Forms, WidgetsOverlapOnlyWhereTheFormMeansThem) {
    // Works on geometry alone, so the pages need not be shown and hidden widgets would count too.
    // This keeps widgets that are never visible together, such as the login window's alternative
    // messages, on the list of meant overlaps.
    for (const auto& [form, builder] : builders()) {
        const auto page = builder();
        QWidget* frame = child(page.get(), "frame");
        ASSERT_NE(frame, nullptr);
        QList<QWidget*> siblings;  // bottom to top
        for (QObject* o : frame->children())
            if (o->isWidgetType())
                siblings << static_cast<QWidget*>(o);
        QStringList found;
        // The upper index starts behind the lower one, so each pair is looked at once and always
        // reads bottom widget first. Rectangles intersect when they share at least one pixel; two
        // that merely touch do not. On Scan_found, label_3 covers y 320 to 340 and pushButton_2 y
        // 322 to 338, so that pair is reported.
        for (int lower = 0; lower < siblings.size(); ++lower)
            for (int upper = lower + 1; upper < siblings.size(); ++upper)
                if (siblings[lower]->geometry().intersects(siblings[upper]->geometry()))
                    found << siblings[lower]->objectName() + " under " +
                                 siblings[upper]->objectName();
        QStringList meant;
        for (const Overlap& o : meant_overlaps)
            if (form == o.form)
                meant << QString::fromLatin1(o.lower) + " under " + QString::fromLatin1(o.upper);
        // Both lists are sorted because the table is not written in stacking order. Comparing
        // whole lists catches a new overlap and also an entry in the table that no longer applies,
        // so the table must be trimmed when a form is tidied.
        found.sort();
        meant.sort();
        EXPECT_EQ(found.join(", ").toStdString(), meant.join(", ").toStdString())
            << form.toStdString();
    }
}

// Qt's own hit test at points spread over each interactive widget finds that widget: nothing
// lies over it, whatever the stacking and the geometry say.
TEST_F(Forms, EveryInteractiveWidgetIsReachable) {
    for (const auto& [form, builder] : builders()) {
        const auto page = build_as_shown(form);
        // childAt passes over widgets that are not visible, so the page has to be shown first, or
        // nothing would be hit.
        shown(page.get());
        QWidget* frame = child(page.get(), "frame");
        ASSERT_NE(frame, nullptr);
        // Only direct children are tried. The views have inner widgets, such as their viewport,
        // which are parts of the view and not targets of their own.
        for (QWidget* w : frame->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!interactive(form, w))
                continue;
            SCOPED_TRACE(form.toStdString() + " " + w->objectName().toStdString());
            const QRect r = w->geometry();
            for (int i = 1; i <= 3; ++i)
                for (int j = 1; j <= 3; ++j) {
                    // Nine points at the quarters of the width and height, away from the edges.
                    // For the Scan button at (280, 264), 140 by 40, they are x 315, 350 and 385
                    // with y 274, 284 and 294.
                    const QPoint p(r.left() + r.width() * i / 4, r.top() + r.height() * j / 4);
                    // childAt returns the innermost widget, for a view its viewport, so the loop
                    // below climbs to the direct child of the frame before comparing. A null hit
                    // means no visible child lies at the point, and the loop then ends at once.
                    QWidget* hit = frame->childAt(p);
                    while (hit && hit->parentWidget() != frame) hit = hit->parentWidget();
                    EXPECT_EQ(hit, w) << "at (" << p.x() << ", " << p.y() << ") lies "
                                      << (hit ? hit->objectName().toStdString() : "nothing");
                }
        }
    }
}

struct FormStyle {
    QString file;
    QString widget;
    QString style;
};

// Every sarnStyle of every form file, read from the XML itself.
std::vector<FormStyle> form_styles(const QString& dir, QStringList& files) {
    // Returns the styles in file order and hands the file names back through `files`, so the
    // caller can compare their number with the forms it knows. The XML is read directly because
    // building a form with an unknown style name throws, which would end the search at the first
    // one without telling the file or the widget.
    std::vector<FormStyle> out;
    files = QDir(dir).entryList({"*.ui"}, QDir::Files, QDir::Name);
    for (const QString& name : files) {
        QFile file(dir + '/' + name);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        QXmlStreamReader xml(&file);
        // Used as a stack: a widget's name is pushed at its start tag and dropped at its end tag,
        // so the last entry is the widget that a property belongs to, however deep it is nested.
        QStringList widgets;  // the widgets being read, outermost first
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isStartElement() && xml.name() == QLatin1String("widget")) {
                widgets << xml.attributes().value("name").toString();
            } else if (xml.isEndElement() && xml.name() == QLatin1String("widget")) {
                widgets.removeLast();
            } else if (xml.isStartElement() && xml.name() == QLatin1String("property") &&
                       xml.attributes().value("name") == QLatin1String(assistant::style_property)) {
                // The value sits in an element inside the property, so the reader steps into it
                // before taking the text. Looking up the name with value() gives an empty string
                // when no widget is open, where last() would need a non-empty list.
                xml.readNextStartElement();
                out.push_back({name, widgets.value(widgets.size() - 1), xml.readElementText()});
            }
        }
        // atEnd() also becomes true when the XML is malformed, so without this check a broken file
        // would look like one with few styles.
        EXPECT_FALSE(xml.hasError())
            << name.toStdString() << ": " << xml.errorString().toStdString();
    }
    return out;
}

TEST_F(Forms, EveryStyleAFormNamesExists) {
    QStringList files;
    const auto styles =
        form_styles(QStringLiteral(SARN_SOURCE_DIR) + "/src/assistant/forms", files);
    // A new form file without an entry in builders() fails here, which keeps it from slipping past
    // the tests that loop over that map. A wrong directory gives an empty list and fails here too.
    EXPECT_EQ(files.size(), int(builders().size())) << "every form is built by these tests";
    // Guards the loop below from passing because nothing was read: with over thirteen uses
    // expected, a reader that no longer finds the property is noticed.
    EXPECT_GT(styles.size(), builders().size());
    const QStringList known = assistant::style_names();
    for (const FormStyle& s : styles)
        EXPECT_TRUE(known.contains(s.style))
            << s.file.toStdString() << " " << s.widget.toStdString() << ": no style named "
            << s.style.toStdString();
}

// ---- what the styles draw ----

const QColor white(0xFF, 0xFF, 0xFF);
// The colours are written out again instead of being taken from the sheets, so the drawing tests
// do not depend on the program's own table. A change of colour has to be made in both places.
const QColor teal("#4ACBD6");
const QColor link_teal("#2FC0DF");
const QColor banner_pink("#FFF2F5");
const QColor error_red("#FF2954");
const QColor tick_teal("#10C1D0");
const QColor note_grey("#9AA1AD");
const QColor cloud_grey("#C5CCD6");

// A sheet without a selector, like the page background's, also reaches the widgets inside. The
// test makes sure that this covers every page's frame, so a widget nobody styled does not show up
// as a grey patch.
TEST_F(Forms, OnEveryPageAChildWithoutASheetOfItsOwnIsWhite) {
    for (const PageRow& row : page_rows) {
        SCOPED_TRACE(row.form);
        const auto page = build(row.form);
        QWidget* frame = child(page.get(), "frame");
        // Added after the styles were applied, so it has no sheet of its own, but before the page
        // is shown, so it becomes visible along with the page.
        auto* probe_label = new QLabel(QStringLiteral("probe"), frame);
        probe_label->setGeometry(10, 10, 40, 20);
        auto* probe_frame = new QFrame(frame);
        probe_frame->setGeometry(10, 34, 40, 10);
        // A plain QFrame paints no background by itself. With auto fill it paints the one it has
        // been given, which makes a missing white visible to the probe.
        probe_frame->setAutoFillBackground(true);
        const QImage grabbed = shown(page.get());
        // The label covers x 10 to 49 and y 10 to 29, so this point lies near its top right
        // corner, clear of the letters.
        EXPECT_TRUE(colour_is(grabbed, {48, 12}, white)) << "unstyled label";
        EXPECT_TRUE(colour_is(grabbed, {30, 40}, white)) << "unstyled frame";
        // A point near the bottom right corner, which no widget of these pages reaches: (670, 434)
        // on the large pages and (430, 394) on the login window.
        const QPoint empty(row.size.width() - 30, row.size.height() - 30);
        EXPECT_TRUE(colour_is(grabbed, empty, white)) << "page";
    }
}

TEST_F(Forms, PrimaryButtonIsFlatTealAndHalfTransparentWhenDisabled) {
    // The two probes lie 8 pixels in from either end of the 140 pixel wide button, clear of the
    // caption and the focus border. The sheet also names a gradient that runs down to red 47 from
    // red 74; with a tolerance of 1, any trace of it would make one end fail.
    const auto scan = build("Scan");
    EXPECT_TRUE(colour_is(shown(scan.get()), QPoint(280, 264) + QPoint(8, 20), teal, 1))
        << "flat fill, no gradient";
    EXPECT_TRUE(colour_is(shown(scan.get()), QPoint(280, 264) + QPoint(132, 20), teal, 1))
        << "flat fill, no gradient";

    const auto found = build("Scan_found");
    child(found.get(), "pushButton")->setEnabled(false);
    // Half teal and half white: (74 + 255) / 2 is 164.5, (203 + 255) / 2 is 229 and (214 + 255) /
    // 2 is 234.5, rounded to 165, 229 and 235. A button whose sheet lacks the rule for the
    // disabled state would stay fully teal.
    const QColor half(165, 229, 235);  // rgba(74,203,214,0.5) over white
    EXPECT_TRUE(colour_is(shown(found.get()), QPoint(280, 264) + QPoint(8, 20), half, 2));
}

TEST_F(Forms, LinkButtonsDrawOnlyABottomBorder) {
    struct Link {
        const char* form;
        QRect geometry;
        QColor background;
    };
    // The geometries repeat those of widget_rows, so moving a link means changing both. The login
    // window's link lies on the pink banner and so needs the pink background; the others lie on
    // white.
    const Link links[] = {{"MainWindow", {172, 132, 70, 16}, banner_pink},
                          {"Scan_found", {390, 322, 80, 17}, white},
                          {"Import", {263, 122, 259, 16}, white},
                          {"Update_reboot", {410, 248, 85, 16}, white}};
    for (const Link& link : links) {
        SCOPED_TRACE(link.form);
        const auto page = build(link.form);
        shown(page.get());
        // The look of a link without the focus: an active window gives its first widget the
        // focus, which draws the focus ring instead of the border.
        if (QWidget* focused = page->focusWidget())
            focused->clearFocus();
        // The picture is taken again here, because the one from shown() may still have the focus
        // ring in it.
        const QImage grabbed = page->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QRect g = link.geometry;
        // The caption may fill the button's width, so the sides are probed on the top row.
        EXPECT_TRUE(colour_is(grabbed, g.topLeft(), link.background)) << "top left";
        EXPECT_TRUE(colour_is(grabbed, g.topRight(), link.background)) << "top right";
        EXPECT_TRUE(colour_is(grabbed, g.bottomLeft(), link_teal)) << "bottom left";
        EXPECT_TRUE(colour_is(grabbed, g.bottomRight(), link_teal)) << "bottom right";
        // The bottom row is left out because the border there has the same teal as the text: its
        // 70 or more pixels would pass the limit of 10 even with no caption at all. The wide
        // tolerance lets the blended edges of the letters count.
        EXPECT_GT(count_colour(grabbed, g.adjusted(0, 0, 0, -1), link_teal, 60), 10) << "teal text";
    }
}

// Nothing is hidden on a bare form, so the login window shows its banner together with the
// messages and the mark. The first probe lies left of both mark and text, which start at x 70 and
// 106.
TEST_F(Forms, ErrorBoxIsPinkWithARedBorderAndMark) {
    const auto login = build("MainWindow");
    const QImage grabbed = shown(login.get());
    EXPECT_TRUE(colour_is(grabbed, {64, 140}, banner_pink)) << "inside the banner";
    // The sheet gives the border a width of half a pixel, so the colour is compared loosely here.
    // The point is on the top row of the banner, above mark and text.
    EXPECT_TRUE(colour_is(grabbed, {230, 90}, error_red, 40)) << "banner border";
    const QRect mark(70, 100, 20, 20);
    EXPECT_TRUE(colour_is(grabbed, mark.topLeft(), banner_pink)) << "icon background";
    EXPECT_GT(count_colour(grabbed, mark, error_red, 30), 20) << "red mark";
    // The three failure messages share this rectangle and the dark text colour, so the count does
    // not depend on which of them lies on top.
    EXPECT_GT(count_colour(grabbed, {106, 98, 278, 51}, QColor("#212121"), 40), 30) << "dark text";
}

// Counts pixels of a colour typical of each picture. A picture that cannot be loaded leaves its
// view blank and the count near zero, which no check of sheets or geometry would notice. The grab
// shows what lies on top, so the upload pictures also prove that the drop areas over them are
// see-through.
TEST_F(Forms, PictureViewsShowTheirPictures) {
    struct View {
        const char* form;
        QRect geometry;
        QColor ink;
    };
    // The upload pictures lie under transparent drop areas.
    const View views[] = {{"MainWindow", {366, 244, 24, 24}, note_grey},
                          {"Import", {320, 202, 60, 60}, cloud_grey},
                          {"Import", {116, 58, 20, 20}, error_red},
                          {"Update", {332, 60, 36, 36}, tick_teal},
                          {"Update", {320, 242, 60, 60}, cloud_grey}};
    for (const View& view : views) {
        SCOPED_TRACE(std::string(view.form) + " at " + std::to_string(view.geometry.x()));
        const auto page = build(view.form);
        EXPECT_GT(count_colour(shown(page.get()), view.geometry, view.ink, 30), 15);
    }
}

TEST_F(Forms, ProgressBarShowsTealChunkOnGreyTrack) {
    const auto page = build("Scan_progress");
    const QImage grabbed = shown(page.get());
    // The bar is 500 pixels wide from x 100, so the probes sit at 20 % and 90 % of it. The value
    // stored in the form must lie between the two. Row 268 is in the middle of the bar's 8 rows,
    // away from the rounded corners.
    EXPECT_TRUE(colour_is(grabbed, {100 + 100, 268}, teal, 1)) << "chunk at 70 %";
    EXPECT_TRUE(colour_is(grabbed, {100 + 450, 268}, QColor("#E9EFF2"), 1)) << "track";
}

// ---- image collection ----

struct PictureRow {
    const char* base_name;
    // Side of the square picture in pixels at scale 1; the "@2x" and "@3x" files are two and three
    // times as large.
    int plain_size;
};

// The plain sizes are those of the views that show the pictures, for example 60 for the upload
// view and 24 for the eye, so at normal scale a picture is drawn without being resized.
const PictureRow picture_rows[] = {{"Upload", 60},  {"Failed备份", 20}, {"Failed备份 2", 36},
                                   {"Visible", 24}, {"Invisible", 24},  {"Close", 26}};

TEST_F(Forms, ImageCollectionHoldsEighteenRawRgbaPictures) {
    QStringList expected;
    for (const PictureRow& row : picture_rows)
        for (int scale = 1; scale <= 3; ++scale) {
            const QString suffix = scale == 1 ? QString() : QStringLiteral("@%1x").arg(scale);
            expected << QString::fromUtf8(row.base_name) + suffix + ".png";
        }
    EXPECT_EQ(QDir(":/resource").entryList(), QStringList{"assets"});
    QStringList listed = QDir(":/resource/assets").entryList();
    listed.sort();
    // Only the copy is sorted. The original order is needed below, where the names are taken one
    // after another in step with the table.
    QStringList sorted = expected;
    sorted.sort();
    EXPECT_EQ(listed, sorted);

    // Runs over the same two loops as the list above, so that expected[i] belongs to the current
    // row and scale. Changing the order of one pair of loops without the other would compare
    // pictures with the wrong sizes.
    int i = 0;
    for (const PictureRow& row : picture_rows)
        for (int scale = 1; scale <= 3; ++scale) {
            const QString path = ":/resource/assets/" + expected[i++];
            SCOPED_TRACE(path.toStdString());
            QResource resource(path);
            ASSERT_TRUE(resource.isValid());
            EXPECT_EQ(resource.compressionAlgorithm(), QResource::NoCompression);
            const QByteArray png = resource.uncompressedData();
            // A PNG starts with an 8-byte signature and a 25-byte header chunk (length 4, type 4,
            // data 13, checksum 4), 33 bytes together. Having more than that makes the fixed
            // positions read below valid.
            ASSERT_GT(png.size(), 33);
            EXPECT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n"));
            // The chunk's type follows the signature and the 4-byte length, so it is at 12 and its
            // data begins at 16. Width and height take 8 bytes, which puts the bit depth at 24,
            // the colour type at 25 and the interlace method at 28.
            EXPECT_EQ(png.mid(12, 4), "IHDR");
            EXPECT_EQ(quint8(png[24]), 8) << "bit depth";
            EXPECT_EQ(quint8(png[25]), 6) << "colour type RGBA";
            EXPECT_EQ(quint8(png[28]), 0) << "not interlaced";
            QImageReader reader(path);
            const QImage image = reader.read();
            ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
            EXPECT_EQ(image.size(), QSize(row.plain_size * scale, row.plain_size * scale));
            EXPECT_TRUE(image.hasAlphaChannel());
            EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "transparent corner";
        }
}

// ---- application icon ----

struct IcoRow {
    int size;
    // The directory stores this in one byte, so 16 colours are written as 16, and images with 256
    // colours or without a palette have 0.
    int colour_count;
    int bits;
    // Header, palette, pixel rows and mask rows together. For 16 pixels at 8 bits that is 40 + 256
    // * 4 + 16 * 16 + 16 * 4 = 1384, a mask row of 16 bits being padded to 4 bytes.
    int bytes;  // -1: the PNG image, whose size is the artwork's
};

// In the order of the icon file's directory. Both icon tests walk the file and this table side by
// side, so the order matters as much as the values.
const IcoRow ico_rows[] = {{32, 16, 4, 744},    {16, 16, 4, 296},   {48, 0, 8, 3752},
                           {32, 0, 8, 2216},    {16, 0, 8, 1384},   {256, 0, 32, -1},
                           {128, 0, 32, 67624}, {64, 0, 32, 16936}, {48, 0, 32, 9640},
                           {40, 0, 32, 6760},   {32, 0, 32, 4264},  {24, 0, 32, 2440},
                           {20, 0, 32, 1720},   {16, 0, 32, 1128}};

// Walks the icon file byte by byte: first the text, then the file header, then for each directory
// entry the image it points to. The offsets are followed from one image to the next, so gaps,
// overlaps and extra bytes are found as well as wrong sizes.
TEST_F(Forms, IconIsOneBase64LineOfAFourteenImageIcoFile) {
    const QByteArray text = assistant::Icon::base64();
    EXPECT_FALSE(text.contains('\n'));
    EXPECT_EQ(text.size() % 4, 0);
    // With this option a single invalid character makes decoding fail, where the default would
    // skip it without a word.
    const auto decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    ASSERT_TRUE(decoded);
    const QByteArray ico = *decoded;
    // Encoding the bytes again must give the same text, which rules out a text that decodes but is
    // not in the standard form.
    EXPECT_EQ(ico.toBase64(), text);

    QDataStream in(ico);
    // QDataStream reads big-endian unless told otherwise, while the fields of an ICO file are
    // little-endian.
    in.setByteOrder(QDataStream::LittleEndian);
    quint16 reserved, type, count;
    in >> reserved >> type >> count;
    EXPECT_EQ(reserved, 0);
    EXPECT_EQ(type, 1);
    // The loop below reads one directory entry per table row, so a different count has to stop the
    // test before entries and rows go out of step.
    ASSERT_EQ(count, 14);
    // The first image starts right after the 6-byte header and fourteen directory entries of 16
    // bytes: 6 + 14 * 16 = 230.
    quint32 next_offset = 230;
    for (const IcoRow& row : ico_rows) {
        SCOPED_TRACE(std::to_string(row.size) + " px, " + std::to_string(row.bits) + " bpp");
        quint8 width, height, colours, zero;
        quint16 planes, bits;
        quint32 bytes, offset;
        in >> width >> height >> colours >> zero >> planes >> bits >> bytes >> offset;
        // Width and height are single bytes in which 0 stands for 256. The remainder turns 256
        // into 0 and leaves smaller sizes as they are.
        EXPECT_EQ(width, row.size % 256);
        EXPECT_EQ(height, row.size % 256);
        EXPECT_EQ(colours, row.colour_count);
        EXPECT_EQ(zero, 0);
        EXPECT_EQ(planes, 1);
        EXPECT_EQ(bits, row.bits);
        if (row.bytes >= 0) {
            EXPECT_EQ(bytes, quint32(row.bytes));
        }
        EXPECT_EQ(offset, next_offset) << "images follow one another in directory order";
        // Moves on by the size read from the file rather than the table's, since the table has no
        // size for the PNG image. The first image has 744 bytes, so the second must start at 230 +
        // 744 = 974.
        next_offset = offset + bytes;
        const QByteArray data = ico.mid(int(offset), int(bytes));
        // mid() cuts off at the end of the file, so an entry that reaches past it gives fewer
        // bytes than it states and stops the test here.
        ASSERT_EQ(data.size(), int(bytes));
        if (row.bytes < 0) {
            EXPECT_TRUE(data.startsWith("\x89PNG\r\n\x1a\n"));
            const QImage png = QImage::fromData(data, "PNG");
            EXPECT_EQ(png.size(), QSize(256, 256));
            EXPECT_TRUE(png.hasAlphaChannel());
        } else {
            // Uncompressed images begin with a 40-byte bitmap header, read with a stream of its
            // own so that the directory stream keeps its place.
            QDataStream header(data);
            header.setByteOrder(QDataStream::LittleEndian);
            quint32 header_size;
            qint32 bitmap_width, bitmap_height;
            quint16 bitmap_planes, bitmap_bits;
            header >> header_size >> bitmap_width >> bitmap_height >> bitmap_planes >> bitmap_bits;
            EXPECT_EQ(header_size, 40u);
            EXPECT_EQ(bitmap_width, row.size);
            // The header counts the rows of the colour image and of the transparency mask
            // together, so a 32 pixel image states 64.
            EXPECT_EQ(bitmap_height, 2 * row.size) << "colour rows and mask rows";
            EXPECT_EQ(bitmap_bits, row.bits);
        }
    }
    // After the last image the running offset must be the length of the file, so nothing follows
    // the images.
    EXPECT_EQ(next_offset, quint32(ico.size()));
}

// Complements the byte-level test by letting Qt decode the images. A few pixels at places relative
// to the size show that each one holds the same drawing.
TEST_F(Forms, IconImagesDecodeToTheArtwork) {
    // The buffer refers to this array instead of copying it, so the array must live as long as
    // buffer and reader do.
    QByteArray ico = QByteArray::fromBase64(assistant::Icon::base64());
    QBuffer buffer(&ico);
    QImageReader reader(&buffer, "ico");
    ASSERT_TRUE(reader.canRead()) << reader.errorString().toStdString();
    ASSERT_EQ(reader.imageCount(), 14);
    for (int i = 0; i < 14; ++i) {
        const IcoRow& row = ico_rows[i];
        SCOPED_TRACE(std::to_string(row.size) + " px, " + std::to_string(row.bits) + " bpp");
        // Qt numbers the images in directory order, so image i belongs to row i of the table.
        ASSERT_TRUE(reader.jumpToImage(i));
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
        ASSERT_EQ(image.size(), QSize(row.size, row.size));
        const int s = row.size;
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "transparent corner";
        // The palette images hold a ramp from teal to white, so compare loosely.
        const int tolerance = row.bits == 4 ? 20 : 6;
        // The points scale with the image: at 32 pixels they are (16, 3) for the square above the
        // disc, (24, 16) for the disc right of the arrow and (16, 19) for the arrow.
        EXPECT_TRUE(near(image.pixelColor(s / 2, s / 10), teal, tolerance)) << "teal square";
        EXPECT_TRUE(near(image.pixelColor(s * 3 / 4, s / 2), white, tolerance)) << "white disc";
        // Below 24 pixels the arrow's shaft is narrower than a pixel.
        if (s >= 24) {
            // The arrow is thin and its edges blend with the white around it, so it gets 20 more
            // than the other two probes: 26 for the true-colour and 256-colour images, 40 for
            // those with 16 colours.
            EXPECT_TRUE(near(image.pixelColor(s / 2, s * 6 / 10), teal, tolerance + 20))
                << "teal arrow";
        }
    }
}

// ---- screenshots, to look at ----

TEST_F(Forms, ScreenshotsOfEveryForm) {
    const QString dir = QStringLiteral(SARN_BINARY_DIR) + "/screenshots/forms";
    // mkpath also succeeds when the directory is already there, so repeated runs overwrite the
    // earlier pictures.
    ASSERT_TRUE(QDir().mkpath(dir));
    for (const auto& [name, builder] : builders()) {
        const auto page = builder();
        EXPECT_TRUE(shown(page.get()).save(dir + '/' + name + ".png")) << name.toStdString();
    }
    // The import page as it shows the download address of the settings.
    {
        // Saved under a name of its own, so the picture of the bare form from the loop above is
        // kept beside it.
        const auto page = build("Import");
        const QString url = QString::fromUtf8(assistant::settings::download_page_url);
        auto* note = child<QLabel>(page.get(), "label_3");
        note->setText(note->text().replace(assistant::settings::download_page_placeholder, url));
        child<QPushButton>(page.get(), "pushButton_2")->setText(url);
        EXPECT_TRUE(shown(page.get()).save(dir + "/Import-settings.png"));
    }
    // The login window as its failure displays show it.
    const std::map<QString, std::vector<const char*>> displays = {
        {"MainWindow-none", {}},
        {"MainWindow-login-failed", {"error_label_1", "error_graphic", "error_label_2"}},
        {"MainWindow-fap-not-found",
         {"error_label_1", "error_graphic", "error_label_3", "pushButton_2"}},
        {"MainWindow-not-owner", {"error_label_1", "error_graphic", "error_label_4"}}};
    for (const auto& [name, visible] : displays) {
        const auto page = build("MainWindow");
        // A bare form shows all the failure widgets at once, one over the other. Hiding the whole
        // set first and then showing the listed ones leaves exactly one display; the empty list
        // gives the login window with no failure.
        for (const char* w : {"error_label_1", "error_graphic", "error_label_2", "error_label_3",
                              "error_label_4", "pushButton_2"})
            child(page.get(), w)->hide();
        // Done while the page is still hidden: show() here only takes back the hide() above, and
        // the widget appears together with the page.
        for (const char* w : visible) child(page.get(), w)->show();
        EXPECT_TRUE(shown(page.get()).save(dir + '/' + name + ".png"));
    }
}

}  // namespace
