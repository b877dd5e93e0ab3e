// The high-contrast look: for the palettes of Windows' contrast themes, Qt's own and palettes that
// fall short everywhere, every colour pair of every style's variant meets WCAG AA (4.5:1 for
// text, 3:1 for the outlines of controls, the focus ring and the progress). The pairs are read
// back from the sheets themselves, as Qt draws them.
#include <gtest/gtest.h>

#include <QColor>
#include <QHash>
#include <QPalette>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleFactory>
#include <memory>
#include <optional>
#include <vector>

#include "styles.h"

namespace {

using assistant::contrast_ratio;

// The ratios WCAG 2 gives, and the measurements of the default look.
TEST(HighContrast, RatiosAreWcagTwos) {
    struct Row {
        const char* foreground;
        const char* background;
        double ratio;
    };
    for (const Row& row : {Row{"#000000", "#FFFFFF", 21.0}, Row{"#FFFFFF", "#FFFFFF", 1.0},
                           Row{"#767676", "#FFFFFF", 4.54}, Row{"#FFFFFF", "#4ACBD6", 1.94},
                           Row{"#2FC0DF", "#FFFFFF", 2.16}, Row{"#9AA1A5", "#FFFFFF", 2.62}}) {
        SCOPED_TRACE(std::string(row.foreground) + " on " + row.background);
        EXPECT_NEAR(contrast_ratio(QColor(row.foreground), QColor(row.background)), row.ratio,
                    0.01);
        EXPECT_NEAR(contrast_ratio(QColor(row.background), QColor(row.foreground)), row.ratio,
                    0.01);
    }
}

QPalette palette_of(const char* window, const char* text, const char* link, const char* highlight,
                    const char* highlighted_text, const char* gray_text) {
    QPalette p;
    p.setColor(QPalette::Window, QColor(window));
    p.setColor(QPalette::WindowText, QColor(text));
    p.setColor(QPalette::ButtonText, QColor(text));
    p.setColor(QPalette::Link, QColor(link));
    p.setColor(QPalette::Highlight, QColor(highlight));
    p.setColor(QPalette::HighlightedText, QColor(highlighted_text));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(gray_text));
    return p;
}

struct PaletteRow {
    const char* name;
    QPalette palette;
    bool meets_aa_already;  // then the look keeps the system's colours as they are
};

std::vector<PaletteRow> palettes() {
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    return {
        // Windows' own contrast themes (their system colours).
        {"High Contrast Black",
         palette_of("#000000", "#FFFFFF", "#FFFF00", "#1AEBFF", "#000000", "#3FF23F"), true},
        {"High Contrast White",
         palette_of("#FFFFFF", "#000000", "#00009F", "#37006E", "#FFFFFF", "#600000"), true},
        {"Aquatic", palette_of("#202020", "#FFFFFF", "#75E9FC", "#8EE3F0", "#263B50", "#A6A6A6"),
         true},
        // What Qt gives without a desktop theme, and palettes that fail every pair.
        {"Fusion", fusion->standardPalette(), false},
        {"all mid grey",
         palette_of("#808080", "#808080", "#808080", "#808080", "#808080", "#808080"), false},
        {"teal on white",
         palette_of("#FFFFFF", "#9AA1A5", "#2FC0DF", "#4ACBD6", "#FFFFFF", "#E9EFF2"), false},
    };
}

struct Block {
    QString selector;
    QHash<QString, QString> declarations;
};

// "sel { a: b; }" blocks, or bare declarations (selector empty).
std::vector<Block> blocks_of(const QString& sheet) {
    std::vector<Block> blocks;
    for (const QString& chunk : sheet.split(QLatin1Char('}'), Qt::SkipEmptyParts)) {
        Block block;
        QString body = chunk;
        if (chunk.contains(QLatin1Char('{'))) {
            block.selector = chunk.section(QLatin1Char('{'), 0, 0).trimmed();
            body = chunk.section(QLatin1Char('{'), 1);
        }
        for (const QString& declaration : body.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const QString property = declaration.section(QLatin1Char(':'), 0, 0).trimmed();
            if (!property.isEmpty())
                block.declarations.insert(property,
                                          declaration.section(QLatin1Char(':'), 1).trimmed());
        }
        if (!block.declarations.isEmpty())
            blocks.push_back(block);
    }
    return blocks;
}

// The "#RRGGBB" of a value ("2px solid #1AEBFF"), or none.
std::optional<QColor> colour_in(const QString& value) {
    static const QRegularExpression hex(QStringLiteral("#[0-9A-Fa-f]{6}"));
    const QRegularExpressionMatch match = hex.match(value);
    if (!match.hasMatch())
        return std::nullopt;
    return QColor(match.captured());
}

// A drawn border: a width above 0 and a style that is drawn.
bool drawn(const QString& border) {
    return border.contains(QLatin1String("solid")) && !border.startsWith(QLatin1String("0 "));
}

class HighContrastPalette : public ::testing::TestWithParam<PaletteRow> {};

TEST_P(HighContrastPalette, EveryPairOfEveryStyleMeetsWcagAA) {
    const assistant::ContrastColours colours = assistant::contrast_colours(GetParam().palette);
    const QColor page = colours.page;
    // The page is what every style lies on; its own sheet says so.
    ASSERT_EQ(
        colour_in(assistant::high_contrast_style(QStringLiteral("page_background"), colours).sheet),
        page);
    // The lines' placeholders (drawn from the palette, not the sheet).
    EXPECT_GE(contrast_ratio(colours.disabled_text, page), 4.5);

    int pairs = 0;
    for (const QString& name : assistant::style_names()) {
        SCOPED_TRACE(name.toStdString());
        const QString sheet = assistant::high_contrast_style(name, colours).sheet;
        for (const Block& block : blocks_of(sheet)) {
            SCOPED_TRACE(block.selector.toStdString());
            std::optional<QColor> background;
            for (const char* property : {"background", "background-color"}) {
                if (block.declarations.contains(QLatin1String(property)))
                    background = colour_in(block.declarations.value(QLatin1String(property)));
            }
            const QColor under = background.value_or(page);
            if (const auto text = colour_in(block.declarations.value(QStringLiteral("color")))) {
                EXPECT_GE(contrast_ratio(*text, under), 4.5) << text->name().toStdString();
                ++pairs;
            }
            // An outline (a control's edge, the focus ring, an underline) against the page.
            QStringList outlines;
            if (drawn(block.declarations.value(QStringLiteral("border"))))
                outlines << block.declarations.value(QStringLiteral("border"));
            if (block.declarations.value(QStringLiteral("border-style")).contains("solid"))
                outlines << block.declarations.value(QStringLiteral("border-color"));
            for (const QString& outline : outlines) {
                const auto colour = colour_in(outline);
                ASSERT_TRUE(colour.has_value()) << outline.toStdString();
                EXPECT_GE(contrast_ratio(*colour, page), 3.0) << outline.toStdString();
                ++pairs;
            }
            // The progress against its track.
            if (block.selector.contains(QLatin1String("::chunk"))) {
                ASSERT_TRUE(background.has_value());
                EXPECT_GE(contrast_ratio(*background, page), 3.0);
                ++pairs;
            }
        }
    }
    EXPECT_GE(pairs, 40) << "the sheets name their colours";
}

TEST_P(HighContrastPalette, TheSystemsOwnColoursStayWhereTheyMeetAA) {
    const QPalette& system = GetParam().palette;
    const assistant::ContrastColours colours = assistant::contrast_colours(system);
    EXPECT_EQ(colours.page, system.color(QPalette::Window));
    if (!GetParam().meets_aa_already)
        return;
    EXPECT_EQ(colours.text, system.color(QPalette::WindowText));
    EXPECT_EQ(colours.button_text, system.color(QPalette::ButtonText));
    EXPECT_EQ(colours.link, system.color(QPalette::Link));
    EXPECT_EQ(colours.focus, system.color(QPalette::Highlight));
    EXPECT_EQ(colours.focus_text, system.color(QPalette::HighlightedText));
    EXPECT_EQ(colours.disabled_text, system.color(QPalette::Disabled, QPalette::WindowText));
}

INSTANTIATE_TEST_SUITE_P(Palettes, HighContrastPalette, ::testing::ValuesIn(palettes()),
                         [](const ::testing::TestParamInfo<PaletteRow>& info) {
                             QString name = QString::fromUtf8(info.param.name);
                             name.remove(QRegularExpression(QStringLiteral("[^A-Za-z]")));
                             return name.toStdString();
                         });

// The variant keeps every name, font and the sizes of the default look; only colours and
// outlines change.
TEST(HighContrast, EveryStyleHasAVariantWithItsFont) {
    const assistant::ContrastColours colours =
        assistant::contrast_colours(palettes().front().palette);
    static const QRegularExpression size(QStringLiteral("\\b\\d+px \"|font-size: \\d+px"));
    for (const QString& name : assistant::style_names()) {
        SCOPED_TRACE(name.toStdString());
        const assistant::Style variant = assistant::high_contrast_style(name, colours);
        const assistant::Style plain = assistant::style(name);
        EXPECT_EQ(variant.arial_font, plain.arial_font);
        QStringList plain_sizes, variant_sizes;
        for (auto it = size.globalMatch(plain.sheet); it.hasNext();)
            plain_sizes << it.next().captured();
        for (auto it = size.globalMatch(variant.sheet); it.hasNext();)
            variant_sizes << it.next().captured();
        EXPECT_EQ(variant_sizes, plain_sizes);
    }
}

}  // namespace
