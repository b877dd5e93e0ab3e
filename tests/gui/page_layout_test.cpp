// Every page and every failure display reads whole: measured in the font the program ships, no
// two visible texts overlap, and no text lies under a button, unless one text exactly covers the
// other (a link laid over the words of a note that it stands for). Each text's box is the one its
// widget draws it in: the rich-text notes through the label's own laid-out document, plain labels
// and button captions through their fonts' metrics, all mapped into page coordinates.
#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QtTest/QTest>

#include <functional>
#include <memory>
#include <vector>

#include "host_key_dialog.h"
#include "import_bin.h"
#include "main_unit_dialog.h"
#include "pages_support.h"
#include "scan.h"
#include "settings.h"
#include "styles.h"
#include "ui_mainwindow.h"
#include "update.h"
#include "wizard/global_vars.h"

namespace {

// A text as drawn: its words and the box of its line (ascent to descent) in page coordinates.
// A button's box is the whole button, whose background hides whatever lies under it.
struct Drawn {
    QString owner;          // widget, and line where a widget draws several
    QString text;           // the line's words, as laid out (blanks included)
    QRectF box;             // from the first glyph to the last that is not a blank
    QRectF face;            // a button's whole rectangle; empty for a label's line
    std::vector<qreal> xs;  // the x of each cursor position of the line, 0 to text.size()
    const QWidget* widget = nullptr;
};

QRectF in_page(const QWidget* w, const QWidget* page, const QRectF& r) {
    return r.translated(w->mapTo(page, QPoint(0, 0)));
}

// A rich-text label's lines, from the document the label itself lays out and paints, placed as
// the label places it (vertically aligned in its contents, whole pixels).
void rich_text_lines(const QLabel* label, const QWidget* page, std::vector<Drawn>& out) {
    const QTextDocument* document = label->findChild<QTextDocument*>();
    ASSERT_NE(document, nullptr) << label->objectName().toStdString();
    const QRect contents = label->contentsRect();
    const qreal height = document->documentLayout()->documentSize().height();
    qreal top = contents.top();
    if (label->alignment() & Qt::AlignVCenter)
        top += std::max((contents.height() - height) / 2, qreal(0));
    else if (label->alignment() & Qt::AlignBottom)
        top += std::max(contents.height() - height, qreal(0));
    const QPointF origin = QRectF(contents.left(), top, 1, 1).toAlignedRect().topLeft();
    int n = 0;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const QRectF block_rect = document->documentLayout()->blockBoundingRect(block);
        const QTextLayout* layout = block.layout();
        for (int i = 0; i < layout->lineCount(); ++i, ++n) {
            const QTextLine line = layout->lineAt(i);
            if (block.text().mid(line.textStart(), line.textLength()).trimmed().isEmpty())
                continue;
            // From the first glyph to the last one that is not a blank.
            const int start = line.textStart();
            int end = start + line.textLength();
            while (end > start && block.text().at(end - 1).isSpace()) --end;
            const qreal left = line.cursorToX(start);
            const qreal right = line.cursorToX(end);
            const QPointF shift = block_rect.topLeft() + origin + label->mapTo(page, QPoint(0, 0));
            const QRectF box(left, line.y(), right - left, line.ascent() + line.descent());
            std::vector<qreal> xs;
            for (int k = start; k <= start + line.textLength(); ++k)
                xs.push_back(line.cursorToX(k) + shift.x());
            out.push_back({label->objectName() + QStringLiteral(" line %1").arg(n + 1),
                           block.text().mid(start, line.textLength()),
                           box.translated(shift),
                           {},
                           xs});
        }
    }
}

// Where a plain label or a caption lies when drawn with QPainter::drawText in `room`: lines one
// font height apart plus the leading, the whole block aligned as `alignment` says.
void plain_lines(const QString& owner, const QString& text, const QFont& font, QRectF room,
                 Qt::Alignment alignment, const QWidget* w, const QWidget* page,
                 std::vector<Drawn>& out, QRectF face = {}) {
    const QFontMetricsF metrics(font);
    const QStringList lines = text.split(QLatin1Char('\n'));
    const qreal height = lines.size() * metrics.height() + (lines.size() - 1) * metrics.leading();
    qreal top = room.top();
    if (alignment & Qt::AlignVCenter)
        top += (room.height() - height) / 2;
    else if (alignment & Qt::AlignBottom)
        top += room.height() - height;
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        while (!line.isEmpty() && line.back().isSpace()) line.chop(1);
        if (line.trimmed().isEmpty())
            continue;
        const qreal width = metrics.horizontalAdvance(line);
        qreal left = room.left();
        if (alignment & Qt::AlignHCenter)
            left += (room.width() - metrics.horizontalAdvance(lines[i])) / 2;
        else if (alignment & Qt::AlignRight)
            left += room.width() - metrics.horizontalAdvance(lines[i]);
        // One line's room: the font's height, less what its own (negative) leading takes back.
        const QRectF box(left, top + i * (metrics.height() + metrics.leading()), width,
                         metrics.height() + std::min(metrics.leading(), qreal(0)));
        const QRectF placed = in_page(w, page, box);
        std::vector<qreal> xs;
        for (int k = 0; k <= lines[i].size(); ++k)
            xs.push_back(placed.left() + metrics.horizontalAdvance(lines[i].left(k)));
        out.push_back({lines.size() > 1 ? owner + QStringLiteral(" line %1").arg(i + 1) : owner,
                       lines[i], placed, face.isEmpty() ? QRectF() : in_page(w, page, face), xs});
    }
}

// Boxes that share more than a hair (fractional positions round differently).
bool overlap(const QRectF& a, const QRectF& b) {
    const QRectF common = a.intersected(b);
    return common.width() > 0.5 && common.height() > 0.5;
}

// Whether `upper` is drawn over `lower`: a later child of the same parent.
bool stacked_above(const QWidget* upper, const QWidget* lower) {
    const QWidget* parent = upper->parentWidget();
    if (!parent || parent != lower->parentWidget())
        return false;
    const QObjectList& order = parent->children();
    return order.indexOf(const_cast<QWidget*>(upper)) > order.indexOf(const_cast<QWidget*>(lower));
}

// Every visible text of `page` as it is drawn now. A failure box is opaque: a text under it
// wholly is hidden and left out; one that it cuts is reported.
std::vector<Drawn> texts_of(QWidget* page) {
    std::vector<Drawn> out;
    std::vector<const QWidget*> boxes;
    for (QWidget* w : page->findChildren<QWidget*>())
        if (w->isVisibleTo(page) &&
            w->property(assistant::style_property).toString() == QLatin1String("error_banner"))
            boxes.push_back(w);
    for (QWidget* w : page->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(page))
            continue;
        const size_t first = out.size();
        if (auto* label = qobject_cast<QLabel*>(w)) {
            if (label->text().isEmpty())
                continue;
            if (label->findChild<QTextDocument*>()) {
                rich_text_lines(label, page, out);
            } else {
                plain_lines(label->objectName(), label->text(), label->font(),
                            label->contentsRect(), label->alignment(), label, page, out);
            }
        } else if (auto* button = qobject_cast<QPushButton*>(w)) {
            // The style draws the caption centred in the button's contents, inside its border.
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = button->text();
            const QRect contents =
                button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
            plain_lines(button->objectName(), button->text(), button->font(), contents,
                        Qt::AlignCenter, button, page, out, button->rect());
        } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            // Its text or placeholder lies anywhere inside it.
            const QString text = edit->text().isEmpty() ? edit->placeholderText() : edit->text();
            if (!text.isEmpty())
                out.push_back(
                    {edit->objectName(), text, in_page(edit, page, edit->rect()), {}, {}});
        }
        for (size_t i = first; i < out.size(); ++i) out[i].widget = w;
    }
    std::vector<Drawn> shown;
    for (const Drawn& d : out) {
        bool hidden = false;
        for (const QWidget* box : boxes) {
            const QRectF face = in_page(box, page, box->rect());
            if (!stacked_above(box, d.widget) || !overlap(face, d.box))
                continue;
            hidden = true;
            EXPECT_TRUE(face.contains(d.box))
                << box->objectName().toStdString() << " cuts " << d.owner.toStdString() << " \""
                << d.text.trimmed().toStdString() << "\"";
        }
        if (!hidden)
            shown.push_back(d);
    }
    return shown;
}

// A caption laid exactly over the same words of a note's line: its ink lies where those words
// lie, to a pixel, and the button's face hides none of the line's other words.
bool exactly_covers(const Drawn& button, const Drawn& line) {
    const int at = line.text.indexOf(button.text.trimmed());
    if (button.face.isEmpty() || at < 0)
        return false;
    const int end = at + int(button.text.trimmed().size());
    const QRectF words(line.xs[at], line.box.top(), line.xs[end] - line.xs[at], line.box.height());
    auto within_a_pixel = [](qreal a, qreal b) { return std::abs(a - b) <= 1.0; };
    return within_a_pixel(button.box.left(), words.left()) &&
           within_a_pixel(button.box.right(), words.right()) &&
           within_a_pixel(button.box.top(), words.top()) &&
           within_a_pixel(button.box.bottom(), words.bottom()) &&
           button.face.left() >= words.left() - 1 && button.face.right() <= words.right() + 1;
}

std::string where(const Drawn& d, const QRectF& r) {
    return d.owner.toStdString() + " \"" + d.text.trimmed().toStdString() + "\" (" +
           std::to_string(r.x()) + ", " + std::to_string(r.y()) + ", " + std::to_string(r.width()) +
           " x " + std::to_string(r.height()) + ")";
}

struct Page {
    QString name;
    std::function<std::unique_ptr<QWidget>()> build;
};

template <class Form, class Base = QWidget>
std::unique_ptr<QWidget> form_of() {
    auto page = std::make_unique<Base>();
    Form ui;
    ui.setupUi(page.get());
    assistant::apply_styles(page.get());
    return page;
}

// The login window's form with one of its failure displays.
std::function<std::unique_ptr<QWidget>()> login_with(std::vector<const char*> visible) {
    return [visible] {
        auto page = form_of<Ui_MainWindow, QMainWindow>();
        page->findChild<QPushButton*>("pushButton_2")
            ->setText(assistant::settings::help_article_caption());
        for (const char* w : {"error_label_1", "error_graphic", "error_label_2", "error_label_3",
                              "error_label_4", "pushButton_2"})
            page->findChild<QWidget*>(w)->hide();
        for (const char* w : visible) page->findChild<QWidget*>(w)->show();
        return page;
    };
}

std::vector<wizard::PlannedUnit> run_with_failures() {
    std::vector<wizard::PlannedUnit> units;
    const wizard::UploadOutcome outcomes[] = {
        wizard::UploadOutcome::updated, wizard::UploadOutcome::failed,
        wizard::UploadOutcome::refused, wizard::UploadOutcome::running,
        wizard::UploadOutcome::failed,  wizard::UploadOutcome::not_started};
    int n = 0;
    for (const auto outcome : outcomes)
        units.push_back({qrxv2::UnitInfo{QStringLiteral("192.168.200.%1").arg(101 + n++),
                                         QStringLiteral("K7"), QStringLiteral("2.0"), 22},
                         outcome});
    return units;
}

const std::vector<Page>& pages() {
    static const std::vector<Page> all = {
        {"MainWindow", login_with({})},
        {"MainWindow-login-failed",
         login_with({"error_label_1", "error_graphic", "error_label_2"})},
        {"MainWindow-fap-not-found",
         login_with({"error_label_1", "error_graphic", "error_label_3", "pushButton_2"})},
        {"MainWindow-not-owner", login_with({"error_label_1", "error_graphic", "error_label_4"})},
        {"Scan", [] { return std::make_unique<Scan>(); }},
        {"Scan_progress", [] { return std::make_unique<Scan_progress>(); }},
        {"Scan_found", [] { return std::make_unique<Scan_found>(); }},
        {"Scan_found-new-units",
         [] {
             // Five new units of the widest addresses: three named, the rest counted.
             QList<wizard::NewUnit> fresh;
             for (int i = 0; i < 5; ++i) {
                 wizard::NewUnit unit;
                 unit.unit.ip = QStringLiteral("255.255.255.25%1").arg(i);
                 unit.unit.qrx_port = 65535;
                 fresh << unit;
             }
             wizard::global_vars().set_device_model_num(5);
             auto page = std::make_unique<Scan_found>();
             page->show_new_units(fresh);
             return std::unique_ptr<QWidget>(std::move(page));
         }},
        {"Scan_again", [] { return std::make_unique<Scan_again>(); }},
        {"Import", [] { return std::make_unique<Import_bin>(); }},
        {"Import-refused",
         [] {
             auto page = std::make_unique<Import_bin>();
             page->file_error_show();
             return std::unique_ptr<QWidget>(std::move(page));
         }},
        {"Import_progress", [] { return std::make_unique<Import_progress>(); }},
        {"Update",
         [] {
             // A long name, which the page breaks over two lines.
             wizard::global_vars().set_gl_my_file_path(
                 QStringLiteral("C:/fw/sarn-k7-firmware-v3.2.10-20240501-full.bin"));
             return std::make_unique<Update>();
         }},
        {"Update_progress", [] { return std::make_unique<Update_progress>(); }},
        {"Update_reboot", [] { return std::make_unique<Update_reboot>(); }},
        {"Update_reboot-not-updated",
         [] {
             auto page = std::make_unique<Update_reboot>();
             page->show();  // its notice is measured in the polished font
             page->report_run(run_with_failures());
             return std::unique_ptr<QWidget>(std::move(page));
         }},
        {"Host_key_changed",
         [] {
             const qrxv2::compat::HostKeyChange change{
                 "255.255.255.255", 65535, "SHA256:WMWMWMWMWMWMWMWMWMWMWMWMWMWMWMWMWMWMWMWMWMW",
                 "SHA256:uNiHPMdf2Mn0Zr6PZ1rXo0cnNXBC4v1kJqRtkLxh0nE", ""};
             return std::make_unique<assistant::Host_key_changed>(nullptr, change);
         }},
        {"Main_unit_ambiguous",
         [] {
             // Three of the widest addresses: the list must fit its place.
             QList<qrxv2::UnitInfo> claimants;
             for (int i = 0; i < 3; ++i) {
                 qrxv2::UnitInfo unit;
                 unit.ip = QStringLiteral("255.255.255.25%1").arg(i);
                 unit.qrx_port = 65535;
                 claimants << unit;
             }
             return std::make_unique<assistant::Main_unit_ambiguous>(nullptr, claimants);
         }},
    };
    return all;
}

class PageLayout : public ::testing::Test {
protected:
    void SetUp() override {
        assistant::init_resources();
        // The forms ask for Arial; the layout is drawn for its metrics. Wine's stand-in for it
        // is 1 to 5 px wider, so there the forms are measured on the Linux build.
        const QString arial = QFontInfo(QFont(QStringLiteral("Arial"))).family();
        if (!QStringList{"Arial", "Liberation Sans", "Arimo"}.contains(arial))
            GTEST_SKIP() << "Arial resolves to " << arial.toStdString()
                         << " here, whose metrics are not Arial's";
    }
};

TEST_F(PageLayout, NoTwoTextsOverlapAndNoButtonHidesText) {
    for (const Page& p : pages()) {
        SCOPED_TRACE(p.name.toStdString());
        const std::unique_ptr<QWidget> page = p.build();
        page->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        pages_test::screenshot(page.get(), QStringLiteral("layout_") + p.name);
        const std::vector<Drawn> texts = texts_of(page.get());
        ASSERT_FALSE(texts.empty());
        for (size_t i = 0; i < texts.size(); ++i) {
            for (size_t j = i + 1; j < texts.size(); ++j) {
                const Drawn& a = texts[i];
                const Drawn& b = texts[j];
                // Words over words, or a button's face over another's words.
                const QRectF a_over = a.face.isEmpty() ? a.box : a.face;
                const QRectF b_over = b.face.isEmpty() ? b.box : b.face;
                if (!overlap(a_over, b.box) && !overlap(b_over, a.box))
                    continue;
                if (exactly_covers(a, b) || exactly_covers(b, a))
                    continue;
                ADD_FAILURE() << where(a, a_over) << " and " << where(b, b_over) << " overlap";
            }
        }
    }
}

// The measure of a caption holds: a link's ink (all but its underline) lies inside the box that
// the layout check gives its caption.
TEST_F(PageLayout, LinkCaptionsAreDrawnWhereMeasured) {
    int links = 0;
    for (const Page& p : pages()) {
        SCOPED_TRACE(p.name.toStdString());
        const std::unique_ptr<QWidget> page = p.build();
        page->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        const QImage image = page->grab().toImage().convertToFormat(QImage::Format_RGB32);
        for (const Drawn& d : texts_of(page.get())) {
            auto* button = page->findChild<QPushButton*>(d.owner);
            if (!button || button->property(assistant::style_property).toString().left(11) !=
                               QLatin1String("link_button"))
                continue;
            ++links;
            const QColor background = image.pixelColor(d.face.topLeft().toPoint());
            QRect ink;
            const QRect face = d.face.toRect();
            for (int y = face.top(); y < face.bottom(); ++y)  // the last row is the underline
                for (int x = face.left(); x <= face.right(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    if (std::abs(c.red() - background.red()) +
                            std::abs(c.green() - background.green()) +
                            std::abs(c.blue() - background.blue()) >
                        60)
                        ink |= QRect(x, y, 1, 1);
                }
            SCOPED_TRACE(where(d, d.box));
            ASSERT_FALSE(ink.isEmpty());
            EXPECT_TRUE(d.box.adjusted(-1, -1, 1, 1).contains(QRectF(ink)))
                << "ink at " << ink.x() << ", " << ink.y() << ", " << ink.width() << " x "
                << ink.height();
        }
    }
    EXPECT_GE(links, 3);
}

}  // namespace
