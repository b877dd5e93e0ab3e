// The reboot notice of a run that did not update every unit: however many units it names, its
// text keeps its lines (so the "Update Again" link stays beside the troubleshooting answer, and
// nothing runs under it), stays inside its label, and the heading fits, with the font the
// program ships.
#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QFontMetrics>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include "pages_support.h"
#include "update.h"

namespace {

using wizard::UploadOutcome;

// Every address of the longest form.
qrxv2::UnitInfo unit_at(int n) {
    return qrxv2::UnitInfo{QStringLiteral("255.255.255.%1").arg(100 + n), QStringLiteral("K7"),
                           QStringLiteral("2.0"), 22};
}

// n units not updated, for every reason in turn; the main unit (the last) was held back.
std::vector<wizard::PlannedUnit> run_with_not_updated(int n, bool some_updated) {
    const UploadOutcome reasons[] = {UploadOutcome::failed, UploadOutcome::refused,
                                     UploadOutcome::running};
    std::vector<wizard::PlannedUnit> units;
    if (some_updated)
        units.push_back({unit_at(99), UploadOutcome::updated});
    for (int i = 0; i < n - 1; ++i) units.push_back({unit_at(i), reasons[i % 3]});
    units.push_back({unit_at(n), UploadOutcome::not_started});
    return units;
}

struct Laid {
    int lines = 0;
    qreal height = 0;
    qreal widest = 0;
    QList<QRectF> line_rects;  // in the label's coordinates, as the label centres its text
};

// The label's rich text laid out as the label lays it out: its font and width, aligned
// vertically as the label is.
Laid lay_out(const QLabel& label) {
    QTextDocument document;
    document.setDefaultFont(label.font());
    document.setDocumentMargin(0);
    document.setHtml(label.text());
    document.setTextWidth(label.width());
    Laid laid;
    laid.height = document.size().height();
    const qreal top = label.alignment() & Qt::AlignVCenter ? (label.height() - laid.height) / 2 : 0;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QRectF block_rect = document.documentLayout()->blockBoundingRect(block);
        QTextLayout* layout = block.layout();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            ++laid.lines;
            laid.widest = std::max(laid.widest, line.naturalTextWidth());
            laid.line_rects << QRectF(line.naturalTextRect())
                                   .translated(block_rect.topLeft() + QPointF(0, top));
        }
    }
    return laid;
}

class RebootNotice : public ::testing::TestWithParam<int> {};

TEST_P(RebootNotice, NamesEveryGroupWithinItsLinesAndClearOfTheLink) {
    const int not_updated = GetParam();
    Update_reboot plain;
    plain.show();
    const Laid before = lay_out(*plain.ui.label_3);

    for (const bool some_updated : {true, false}) {
        SCOPED_TRACE(some_updated ? "some units updated" : "no unit updated");
        Update_reboot notice;
        notice.show();
        notice.report_run(run_with_not_updated(not_updated, some_updated));
        pages_test::screenshot(&notice, QStringLiteral("update_reboot_%1_not_updated%2")
                                            .arg(not_updated)
                                            .arg(some_updated ? "" : "_none_updated"));
        const QLabel& text = *notice.ui.label_3;
        const Laid after = lay_out(text);
        EXPECT_EQ(after.lines, before.lines) << text.text().toStdString();
        EXPECT_EQ(after.height, before.height);
        EXPECT_LE(after.widest, text.width()) << text.text().toStdString();
        // The lines that name units lie below the link.
        const QRect link = notice.ui.pushButton->geometry().translated(-text.pos());
        for (int i = 0; i < after.line_rects.size(); ++i) {
            if (i < before.line_rects.size() && after.line_rects[i] == before.line_rects[i])
                continue;  // a line of the answer, as the form has it
            EXPECT_FALSE(after.line_rects[i].intersects(link)) << "line " << i;
        }
        EXPECT_TRUE(text.text().contains(unit_at(not_updated).ip.value()))
            << "the main unit held back is named";
        const QLabel& heading = *notice.ui.label;
        EXPECT_LE(QFontMetrics(heading.font()).horizontalAdvance(heading.text()), heading.width())
            << heading.text().toStdString();
        EXPECT_EQ(heading.text().contains(QStringLiteral("will reboot")), some_updated);
    }
}

INSTANTIATE_TEST_SUITE_P(Addresses, RebootNotice, ::testing::Values(1, 4, 12));

}  // namespace
