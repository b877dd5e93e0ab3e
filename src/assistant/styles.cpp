#include "styles.h"

#include <QFont>
#include <QHash>
#include <QVariant>
#include <QWidget>

#include <mutex>
#include <vector>

#include "qrx_tools/qrxv2/proto/compat/platform_errors.h"

// Q_INIT_RESOURCE declares the collection's registration function in the enclosing namespace,
// so it must be used outside of ours.
static void register_my_resources() {
    Q_INIT_RESOURCE(my_resources);
}

namespace assistant {
namespace {

struct Declaration {
    const char* property;
    const char* value;
};

// One selector block; an empty selector stands for bare declarations, which apply to the widget
// that carries the sheet and to every widget inside it.
struct Block {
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

std::vector<Block> error_text(const char* background_property) {
    return {{"",
             {{"font-family", "Arial"},
              {"font-size", "14px"},
              {"color", "#212121"},
              {background_property, "#FFF2F5"}}}};
}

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
const QString picture_prefix = QStringLiteral("picture:");

QString render(const std::vector<Block>& blocks) {
    QString sheet;
    for (const Block& block : blocks) {
        const bool bare = block.selector[0] == '\0';
        if (!bare)
            sheet += QString::fromUtf8(block.selector) + QStringLiteral(" {\n");
        for (const Declaration& d : block.declarations) {
            if (!bare)
                sheet += QStringLiteral("    ");
            sheet += QString::fromUtf8(d.property) + QStringLiteral(": ") +
                     QString::fromUtf8(d.value) + QStringLiteral(";\n");
        }
        if (!bare)
            sheet += QStringLiteral("}\n");
    }
    return sheet.trimmed();
}

// A url() without quotes ends at a blank, so a name with one ("Failed备份 2") is quoted.
QString picture_sheet(const QString& base_name) {
    const QString path = picture_path(base_name);
    const QString url = base_name.contains(QLatin1Char(' ')) ? QLatin1Char('"') + path + '"' : path;
    return QStringLiteral("border-image: url(%1);").arg(url);
}

const QHash<QString, Style>& style_table() {
    static const QHash<QString, Style> table = [] {
        QHash<QString, Style> t;
        for (const StyleRow& row : style_rows())
            t.insert(QString::fromUtf8(row.name), {render(row.blocks), row.arial_font});
        for (const char* picture : picture_names) {
            const QString name = QString::fromUtf8(picture);
            t.insert(picture_prefix + name, {picture_sheet(name), false});
        }
        return t;
    }();
    return table;
}

}  // namespace

Style style(const QString& name) {
    const auto& table = style_table();
    const auto found = table.constFind(name);
    if (found == table.constEnd())
        throw qrxv2::compat::LookupError("unknown style: " + name.toStdString());
    return *found;
}

QStringList style_names() {
    QStringList names = style_table().keys();
    names.sort();
    return names;
}

void apply_style(QWidget* widget, const QString& name) {
    const Style s = style(name);
    widget->setProperty(style_property, name);
    widget->setStyleSheet(s.sheet);
    if (s.arial_font) {
        // Only the family is set; what the form set on the font stays, the size comes from the
        // sheet.
        QFont arial;
        arial.setFamily(QStringLiteral("Arial"));
        widget->setFont(arial.resolve(widget->font()));
    }
}

void apply_styles(QWidget* root) {
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* widget : widgets) {
        const QVariant name = widget->property(style_property);
        if (name.isValid())
            apply_style(widget, name.toString());
    }
}

QString picture_path(const QString& base_name) {
    return QStringLiteral(":/resource/assets/") + base_name + QStringLiteral(".png");
}

void init_resources() {
    static std::once_flag registered;
    std::call_once(registered, register_my_resources);
}

}  // namespace assistant
