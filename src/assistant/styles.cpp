#include "styles.h"

#include <QApplication>
#include <QFont>
#include <QHash>
#include <QPalette>
#include <QVariant>
#include <QWidget>

#include <cmath>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "qrx_tools/qrxv2/proto/compat/desktop_contrast.h"
#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

// Q_INIT_RESOURCE declares the collection's registration function in the enclosing namespace,
// so it must be used outside of ours.
static void register_my_resources() {
    Q_INIT_RESOURCE(my_resources);
}

namespace assistant {
namespace {

// Holds bare pointers, so the text must outlive the tables that keep it; the string literals used
// here last for the whole run.
struct Declaration {
    const char* property;
    const char* value;
};

// One selector block; an empty selector stands for bare declarations, which apply to the widget
// that carries the sheet and to every widget inside it.
struct Block {
    // Never null: render() reads its first character to tell a bare block from one with a
    // selector.
    const char* selector;
    std::vector<Declaration> declarations;
};

// The keyboard focus: a 2 px ring in a dark teal that stands out at more than 3:1 from the white
// page, the teal button and the pink banner alike.
constexpr char FOCUS_RING[] = "2px solid #006D77";

// A sheet of bare declarations, plus the focus ring for `focusable` (a selector): a sheet with a
// rule must write its declarations as one too, and "*" keeps them for the widget and everything
// inside it, as bare declarations are.
std::vector<Block> with_focus_ring(const char* focusable, std::vector<Declaration> declarations) {
    return {{"*", std::move(declarations)}, {focusable, {{"border", FOCUS_RING}}}};
}

// The name is the lookup key and must be unique, since a later row with the same name would
// replace the earlier one. A colon in it merely marks a variant and has no meaning to Qt here.
struct StyleRow {
    const char* name;
    bool arial_font;
    std::vector<Block> blocks;
};

const std::vector<Block> primary_button_blocks = {
    {"QPushButton",
     {{"background-image", "linear-gradient(48deg, #4ACBD6 0%, #2FC0DF 100%)"},
      {"border-radius", "4px"},
      {"background-color", "rgba(74,203,214,1)"},
      {"font", "18px \"Arial\""},
      {"color", "#FFFFFF"},
      {"text-align", "center"}}},
    {"QPushButton:hover", {{"background-color", "rgba(74,203,214,0.85)"}}},
    {"QPushButton:checked", {{"background-color", "rgba(74,203,214,1)"}}},
    {"QPushButton:focus", {{"border", FOCUS_RING}}},
};

// Takes the blocks by value, so the shared base list is left alone. The extra block goes last and
// therefore wins over the earlier states: the disabled variant has the three base blocks, then its
// own.
std::vector<Block> with_block(std::vector<Block> blocks, Block extra) {
    blocks.push_back(std::move(extra));
    return blocks;
}

std::vector<Block> link_button(const char* background, const char* size) {
    return with_focus_ring("QPushButton:focus", {{"background-color", background},
                                                 {"border-width", "1px"},
                                                 {"border-color", "#2FC0DF"},
                                                 {"border-style", "none none solid none"},
                                                 {"font-size", size},
                                                 {"color", "#2FC0DF"},
                                                 {"text-align", "center"}});
}

// The caller chooses the property name, "background" or "background-color"; the colour is the same
// in both variants.
std::vector<Block> error_text(const char* background_property) {
    return {{"",
             {{"font-family", "Arial"},
              {"font-size", "14px"},
              {"color", "#212121"},
              {background_property, "#FFF2F5"}}}};
}

// The alignment is left out altogether when not centred, so note_text("22px", false) yields
// font-size, color and line-height only.
std::vector<Block> note_text(const char* line_height, bool centred) {
    std::vector<Declaration> declarations = {{"font-size", "14px"}, {"color", "#9AA1AD"}};
    if (centred)
        declarations.push_back({"text-align", "center"});
    declarations.push_back({"line-height", line_height});
    return {{"", declarations}};
}

// The frame has the focus while its line has it (the line is its focus proxy).
std::vector<Block> input_frame(const char* border) {
    return with_focus_ring("QLabel:focus", {{"border", border}, {"border-radius", "4px"}});
}

// The fifteen styles and their variants, by name.
const std::vector<StyleRow>& style_rows() {
    static const std::vector<StyleRow> rows = {
        {"page_background", false, {{"", {{"background-color", "#FFFFFF"}}}}},
        {"page_background:rgb", false, {{"", {{"background-color", "rgb(255, 255, 255)"}}}}},
        {"primary_button", false, primary_button_blocks},
        {"primary_button:disabled", false,
         with_block(primary_button_blocks,
                    {"QPushButton:disabled", {{"background-color", "rgba(74,203,214,0.5)"}}})},
        {"link_button", true, link_button("#FFFFFF", "14px")},
        {"link_button:banner14", true, link_button("#FFF2F5", "14px")},
        {"link_button:16", true, link_button("#FFFFFF", "16px")},
        {"error_banner",
         false,
         {{"",
           {{"background", "#FFF2F5"},
            {"border", "0.5px solid #FF2954"},
            {"border-radius", "4px"}}}}},
        {"error_icon",
         false,
         {{"",
           {{"border-image", "url(:/resource/assets/Failed备份.png)"},
            {"background", "#FFF2F5"}}}}},
        {"error_text", true, error_text("background")},
        {"error_text:background-color", true, error_text("background-color")},
        {"heading_text",
         true,
         {{"",
           {{"font-size", "18px"},
            {"color", "#36444B"},
            {"text-align", "center"},
            {"line-height", "32px"}}}}},
        {"heading_text:left",
         true,
         {{"", {{"font-size", "18px"}, {"color", "#36444B"}, {"line-height", "32px"}}}}},
        {"title_text", false, {{"", {{"font", "20px \"微软雅黑\""}}}}},
        {"subtitle_text", false, {{"", {{"font", "16px \"微软雅黑 Light\""}}}}},
        {"subtitle_text:14", false, {{"", {{"font", "14px \"微软雅黑 Light\""}}}}},
        {"subtitle_text:14teal", false,
         with_focus_ring("QLabel:focus",
                         {{"font", "14px \"微软雅黑 Light\""}, {"color", "rgba(74,203,214,1)"}})},
        {"note_text:20", true, note_text("20px", true)},
        {"note_text:22", true, note_text("22px", true)},
        {"note_text:22left", true, note_text("22px", false)},
        {"note_text:16", true, {{"", {{"font-size", "16px"}, {"color", "#9AA1AD"}}}}},
        {"hint_text",
         true,
         {{"", {{"font-size", "16px"}, {"color", "#9AA1A5"}, {"text-align", "center"}}}}},
        {"progress_bar",
         false,
         {{"QProgressBar",
           {{"background", "#E9EFF2"}, {"border", "0 solid #FFFFFF"}, {"border-radius", "4px"}}},
          {"QProgressBar::chunk",
           {{"background-color", "#4ACBD6"},
            {"border", "0 solid #FFFFFF"},
            {"border-radius", "4px"}}}}},
        {"input_frame", false, input_frame("1 solid #9AA1AD")},
        {"input_frame:focus", false, input_frame("1 solid #10C1D0")},
        {"input_text", false, {{"", {{"border", "0 solid #FFFFFF"}, {"font", "16px \"Arial\""}}}}},
        // Drawn over a picture that has the focus: a border image would cover a ring of its own
        // (and the picture's sheet, which applies to the ring too, names one).
        {"focus_ring",
         false,
         {{"",
           {{"border-image", "none"},
            {"border", FOCUS_RING},
            {"border-radius", "4px"},
            {"background", "transparent"}}}}},
        {"drop_area",
         false,
         {{"", {{"background-color", "rgba(255, 255, 255, 0)"}, {"border", "0 solid #FFFFFF"}}}}},
    };
    return rows;
}

// The pictures of the image collection that a form can show in a picture view.
const char* const picture_names[] = {"Upload",  "Failed备份", "Failed备份 2",
                                     "Visible", "Invisible",  "Close"};
// Keeps picture names apart from the style rows in the one table: "Visible" is found as
// "picture:Visible".
const QString picture_prefix = QStringLiteral("picture:");

// A selector block whose values are made at run time (the high-contrast colours).
struct Rule {
    QString selector;
    std::vector<std::pair<QString, QString>> declarations;
};

QString render(const std::vector<Rule>& rules) {
    QString sheet;
    for (const Rule& rule : rules) {
        const bool bare = rule.selector.isEmpty();
        if (!bare)
            sheet += rule.selector + QStringLiteral(" {\n");
        for (const auto& [property, value] : rule.declarations) {
            if (!bare)
                sheet += QStringLiteral("    ");
            sheet += property + QStringLiteral(": ") + value + QStringLiteral(";\n");
        }
        if (!bare)
            sheet += QStringLiteral("}\n");
    }
    return sheet.trimmed();
}

QString render(const std::vector<Block>& blocks) {
    std::vector<Rule> rules;
    for (const Block& block : blocks) {
        Rule rule{QString::fromUtf8(block.selector), {}};
        for (const Declaration& d : block.declarations)
            rule.declarations.emplace_back(QString::fromUtf8(d.property),
                                           QString::fromUtf8(d.value));
        rules.push_back(std::move(rule));
    }
    return render(rules);
}

// A url() without quotes ends at a blank, so a name with one ("Failed备份 2") is quoted.
QString picture_sheet(const QString& base_name) {
    const QString path = picture_path(base_name);
    const QString url = base_name.contains(QLatin1Char(' ')) ? QLatin1Char('"') + path + '"' : path;
    // Qt stretches a border image to the widget's size, so the picture fills its view whatever its
    // own dimensions.
    return QStringLiteral("border-image: url(%1);").arg(url);
}

void add_pictures(QHash<QString, Style>& table) {
    for (const char* picture : picture_names) {
        const QString name = QString::fromUtf8(picture);
        table.insert(picture_prefix + name, {picture_sheet(name), false});
    }
}

const QHash<QString, Style>& style_table() {
    static const QHash<QString, Style> table = [] {
        QHash<QString, Style> t;
        for (const StyleRow& row : style_rows())
            t.insert(QString::fromUtf8(row.name), {render(row.blocks), row.arial_font});
        add_pictures(t);
        return t;
    }();
    return table;
}

// ---- the high-contrast look ------------------------------------------------------------------

constexpr double TEXT_CONTRAST = 4.5;
constexpr double FOCUS_CONTRAST = 3.0;

QString hex(const QColor& colour) {
    return colour.name(QColor::HexRgb).toUpper();
}

// `colour`, or black or white (whichever stands out more) where it does not reach `needed`
// against `background`; one of the two always reaches 4.5:1.
QColor standing_out(const QColor& colour, const QColor& background, double needed) {
    if (contrast_ratio(colour, background) >= needed)
        return colour;
    const QColor black(Qt::black), white(Qt::white);
    return contrast_ratio(black, background) >= contrast_ratio(white, background) ? black : white;
}

QColor opaque(QColor colour) {
    colour.setAlpha(255);
    return colour;
}

using Declarations = std::vector<std::pair<QString, QString>>;

// Bare declarations and the focus ring for `focusable`, as with_focus_ring does.
std::vector<Rule> ringed(const QString& focusable, Declarations declarations,
                         const ContrastColours& c) {
    return {{QStringLiteral("*"), std::move(declarations)},
            {focusable, {{QStringLiteral("border"), QStringLiteral("2px solid ") + hex(c.focus)}}}};
}

// The fifteen styles and their variants in the high-contrast look: the same names, fonts,
// sizes and alignments as the default look, every colour from `c`, every control outlined.
QHash<QString, Style> high_contrast_table(const ContrastColours& c) {
    const QString page = hex(c.page), text = hex(c.text), button = hex(c.button_text),
                  link = hex(c.link), focus = hex(c.focus), focus_text = hex(c.focus_text),
                  disabled = hex(c.disabled_text);
    const QString ring = QStringLiteral("2px solid ") + focus;
    const auto bare = [](Declarations declarations) {
        return std::vector<Rule>{{QString(), std::move(declarations)}};
    };
    const std::vector<Rule> primary = {
        {QStringLiteral("QPushButton"),
         {{"border", "2px solid " + button},
          {"border-radius", "4px"},
          {"background-color", page},
          {"font", "18px \"Arial\""},
          {"color", button},
          {"text-align", "center"}}},
        {QStringLiteral("QPushButton:hover"), {{"background-color", focus}, {"color", focus_text}}},
        {QStringLiteral("QPushButton:checked"), {{"background-color", page}}},
        {QStringLiteral("QPushButton:focus"), {{"border", "3px solid " + focus}}},
    };
    std::vector<Rule> primary_disabled = primary;
    primary_disabled.push_back({QStringLiteral("QPushButton:disabled"),
                                {{"color", disabled}, {"border", "2px solid " + disabled}}});
    const auto link_button = [&](const QString& size) {
        return ringed(QStringLiteral("QPushButton:focus"),
                      {{"background-color", page},
                       {"border-width", "1px"},
                       {"border-color", link},
                       {"border-style", "none none solid none"},
                       {"font-size", size},
                       {"color", link},
                       {"text-align", "center"}},
                      c);
    };
    const auto error_text = [&](const QString& background_property) {
        return bare({{"font-family", "Arial"},
                     {"font-size", "14px"},
                     {"color", text},
                     {background_property, page}});
    };
    const auto note_text = [&](const QString& line_height, bool centred) {
        Declarations d = {{"font-size", "14px"}, {"color", text}};
        if (centred)
            d.emplace_back("text-align", "center");
        d.emplace_back("line-height", line_height);
        return bare(d);
    };
    const auto input_frame = [&](const QString& border) {
        return ringed(QStringLiteral("QLabel:focus"),
                      {{"border", border}, {"border-radius", "4px"}}, c);
    };
    const std::vector<std::pair<const char*, std::pair<bool, std::vector<Rule>>>> rows = {
        {"page_background", {false, bare({{"background-color", page}, {"color", text}})}},
        {"page_background:rgb", {false, bare({{"background-color", page}, {"color", text}})}},
        {"primary_button", {false, primary}},
        {"primary_button:disabled", {false, primary_disabled}},
        {"link_button", {true, link_button("14px")}},
        {"link_button:banner14", {true, link_button("14px")}},
        {"link_button:16", {true, link_button("16px")}},
        {"error_banner",
         {false,
          bare({{"background", page}, {"border", "1px solid " + text}, {"border-radius", "4px"}})}},
        {"error_icon",
         {false,
          bare({{"border-image", "url(:/resource/assets/Failed备份.png)"}, {"background", page}})}},
        {"error_text", {true, error_text("background")}},
        {"error_text:background-color", {true, error_text("background-color")}},
        {"heading_text",
         {true, bare({{"font-size", "18px"},
                      {"color", text},
                      {"text-align", "center"},
                      {"line-height", "32px"}})}},
        {"heading_text:left",
         {true, bare({{"font-size", "18px"}, {"color", text}, {"line-height", "32px"}})}},
        {"title_text", {false, bare({{"font", "20px \"微软雅黑\""}, {"color", text}})}},
        {"subtitle_text", {false, bare({{"font", "16px \"微软雅黑 Light\""}, {"color", text}})}},
        {"subtitle_text:14", {false, bare({{"font", "14px \"微软雅黑 Light\""}, {"color", text}})}},
        {"subtitle_text:14teal",
         {false, ringed(QStringLiteral("QLabel:focus"),
                        {{"font", "14px \"微软雅黑 Light\""}, {"color", link}}, c)}},
        {"note_text:20", {true, note_text("20px", true)}},
        {"note_text:22", {true, note_text("22px", true)}},
        {"note_text:22left", {true, note_text("22px", false)}},
        {"note_text:16", {true, bare({{"font-size", "16px"}, {"color", text}})}},
        {"hint_text",
         {true, bare({{"font-size", "16px"}, {"color", text}, {"text-align", "center"}})}},
        {"progress_bar",
         {false,
          {{QStringLiteral("QProgressBar"),
            {{"background", page}, {"border", "1px solid " + text}, {"border-radius", "4px"}}},
           {QStringLiteral("QProgressBar::chunk"),
            {{"background-color", focus},
             {"border", "0 solid " + page},
             {"border-radius", "4px"}}}}}},
        {"input_frame", {false, input_frame("1px solid " + text)}},
        {"input_frame:focus", {false, input_frame(ring)}},
        {"input_text",
         {false, bare({{"border", "0 solid " + page},
                       {"font", "16px \"Arial\""},
                       {"color", text},
                       {"background", page}})}},
        {"focus_ring",
         {false, bare({{"border-image", "none"},
                       {"border", ring},
                       {"border-radius", "4px"},
                       {"background", "transparent"}})}},
        {"drop_area",
         {false,
          bare({{"background-color", "rgba(255, 255, 255, 0)"}, {"border", "0 solid " + page}})}},
    };
    QHash<QString, Style> table;
    for (const auto& [name, row] : rows)
        table.insert(QString::fromUtf8(name), {render(row.second), row.first});
    add_pictures(table);
    return table;
}

// Set once at start-up, before the first window; read by every page on the GUI thread.
std::mutex high_contrast_mutex;
std::optional<ContrastColours> high_contrast_colours;
std::optional<QHash<QString, Style>> high_contrast_styles;

Style found_in(const QHash<QString, Style>& table, const QString& name) {
    const auto found = table.constFind(name);
    if (found == table.constEnd())
        throw qrxv2::compat::LookupError("unknown style: " + name.toStdString());
    return *found;
}

}  // namespace

Style style(const QString& name) {
    {
        std::lock_guard lock(high_contrast_mutex);
        if (high_contrast_styles)
            return found_in(*high_contrast_styles, name);
    }
    return found_in(style_table(), name);
}

double contrast_ratio(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& colour) {
        const auto linear = [](double channel) {
            return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
               0.0722 * linear(colour.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

ContrastColours contrast_colours(const QPalette& system) {
    const auto colour = [&system](QPalette::ColorRole role,
                                  QPalette::ColorGroup group = QPalette::Active) {
        return opaque(system.color(group, role));
    };
    ContrastColours c;
    c.page = colour(QPalette::Window);
    c.text = standing_out(colour(QPalette::WindowText), c.page, TEXT_CONTRAST);
    c.button_text = standing_out(colour(QPalette::ButtonText), c.page, TEXT_CONTRAST);
    c.link = standing_out(colour(QPalette::Link), c.page, TEXT_CONTRAST);
    // The system's selection colour, else the link's, else the text's (which always stands out).
    c.focus = c.text;
    for (const QColor& candidate : {colour(QPalette::Highlight), c.link}) {
        if (contrast_ratio(candidate, c.page) >= FOCUS_CONTRAST) {
            c.focus = candidate;
            break;
        }
    }
    c.focus_text = standing_out(colour(QPalette::HighlightedText), c.focus, TEXT_CONTRAST);
    c.disabled_text =
        standing_out(colour(QPalette::WindowText, QPalette::Disabled), c.page, TEXT_CONTRAST);
    return c;
}

Style high_contrast_style(const QString& name, const ContrastColours& colours) {
    return found_in(high_contrast_table(colours), name);
}

void use_high_contrast(const QPalette& system) {
    const ContrastColours colours = contrast_colours(system);
    std::lock_guard lock(high_contrast_mutex);
    high_contrast_colours = colours;
    high_contrast_styles = high_contrast_table(colours);
}

QStringList style_names() {
    QStringList names = style_table().keys();
    // A hash gives its keys in no fixed order; sorting makes the list repeatable.
    names.sort();
    return names;
}

void apply_style(QWidget* widget, const QString& name) {
    const Style s = style(name);
    widget->setProperty(style_property, name);
    widget->setStyleSheet(s.sheet);
    // A line's placeholder is drawn in its palette's colour, which no sheet sets.
    if (name == QLatin1String("input_text")) {
        std::lock_guard lock(high_contrast_mutex);
        if (high_contrast_colours) {
            QPalette palette = widget->palette();
            palette.setColor(QPalette::PlaceholderText, high_contrast_colours->disabled_text);
            widget->setPalette(palette);
        }
    }
    if (s.arial_font) {
        // Only the family is set; what the form set on the font stays, the size comes from the
        // sheet.
        QFont arial;
        arial.setFamily(QStringLiteral("Arial"));
        widget->setFont(arial.resolve(widget->font()));
    }
}

// Must run after setupUi(), which creates the widgets and sets their properties. Widgets without
// the property are skipped and keep what the form gave them.
void apply_styles(QWidget* root) {
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    // findChildren() returns descendants at every depth but not the root itself, which may carry a
    // style too.
    widgets.prepend(root);
    for (QWidget* widget : widgets) {
        const QVariant name = widget->property(style_property);
        if (name.isValid())
            apply_style(widget, name.toString());
    }
}

// "Visible" gives ":/resource/assets/Visible.png"; the leading colon makes Qt look in the
// compiled-in resources rather than on disk.
QString picture_path(const QString& base_name) {
    return QStringLiteral(":/resource/assets/") + base_name + QStringLiteral(".png");
}

void init_resources() {
    // Makes repeated calls harmless: the first one registers the collection and later ones do
    // nothing.
    static std::once_flag registered;
    std::call_once(registered, register_my_resources);
}

bool follow_desktop_contrast() {
    if (!qrxv2::compat::desktop_asks_for_high_contrast())
        return false;
    QPalette system = QApplication::palette();
    if (const auto theme = qrxv2::compat::contrast_theme_colours()) {
        const auto set = [&system](QPalette::ColorRole role, std::uint32_t rgb,
                                   QPalette::ColorGroup group = QPalette::Active) {
            system.setColor(group, role, QColor(QRgb(rgb)));
        };
        set(QPalette::Window, theme->window);
        set(QPalette::WindowText, theme->window_text);
        set(QPalette::ButtonText, theme->button_text);
        set(QPalette::Link, theme->hot_light);
        set(QPalette::Highlight, theme->highlight);
        set(QPalette::HighlightedText, theme->highlight_text);
        set(QPalette::WindowText, theme->gray_text, QPalette::Disabled);
    }
    use_high_contrast(system);
    return true;
}

}  // namespace assistant
