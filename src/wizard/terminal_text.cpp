#include "wizard/terminal_text.h"

#include <QChar>

#include <algorithm>
#include <iterator>

namespace wizard {

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// Characters a terminal acts on although they are not controls: they reorder or break the line.
constexpr Range INVISIBLE_CONTROLS[] = {
    {0x061C, 0x061C},  // arabic letter mark
    {0x200E, 0x200F},  // left-to-right and right-to-left marks
    {0x2028, 0x2029},  // line and paragraph separators
    {0x202A, 0x202E},  // embeddings and overrides
    {0x2066, 0x2069},  // isolates
};

// East Asian Wide and Fullwidth characters, and the emoji that terminals draw two columns wide.
constexpr Range WIDE[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x17000, 0x18AFF}, {0x1B000, 0x1B16F}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <size_t N>
bool in_ranges(const Range (&ranges)[N], char32_t c) {
    const Range* it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                       [](char32_t v, const Range& r) { return v < r.first; });
    return it != std::begin(ranges) && c <= std::prev(it)->last;
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

QString hex(char32_t c, int digits) {
    return QStringLiteral("%1").arg(uint(c), digits, 16, QLatin1Char('0'));
}

// One piece of the result: a character as it stands, or its escape.
struct Piece {
    QString text;
    int chars;  // code points
};

// Reads the code point at `i` (a pair of surrogates makes one); sets `units` to its length in
// UTF-16 code units and `lone` when it is a surrogate without its partner.
char32_t code_point_at(const QString& text, int i, int& units, bool& lone) {
    const QChar c = text.at(i);
    units = 1;
    lone = false;
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
        units = 2;
        return QChar::surrogateToUcs4(c, text.at(i + 1));
    }
    lone = c.isSurrogate();
    return c.unicode();
}

Piece piece_for(const QString& text, int i, int& units) {
    bool lone = false;
    const char32_t c = code_point_at(text, i, units, lone);
    if (c == U'\\')
        return {QStringLiteral("\\\\"), 2};
    if (is_control(c))
        return {QStringLiteral("\\x") + hex(c, 2), 4};
    if (lone || in_ranges(INVISIBLE_CONTROLS, c))
        return {QStringLiteral("\\u") + hex(c, 4), 6};
    return {text.mid(i, units), 1};
}

int columns_of(char32_t c) {
    if (is_control(c))
        return 0;
    switch (QChar::category(uint(c))) {
        case QChar::Mark_NonSpacing:
        case QChar::Mark_Enclosing:
        case QChar::Other_Format:
            return 0;
        default:
            break;
    }
    if (c >= 0x1160 && c <= 0x11FF)  // Hangul vowels and finals join the syllable before them
        return 0;
    return in_ranges(WIDE, c) ? 2 : 1;
}

}  // namespace

QString terminal_safe(const QString& text, int max_chars) {
    static const QString ELLIPSIS = QStringLiteral("\u2026");
    const int limit = std::max(1, max_chars);
    QString out;
    out.reserve(std::min(int(text.size()), limit) + 8);
    int chars = 0;
    // Once the result would pass the limit it keeps limit - 1 characters and the ellipsis; until
    // then the pieces that would still fit beside an ellipsis are remembered.
    int cut_at = -1;  // out's length when the last piece that leaves room for "…" was added
    for (int i = 0; i < text.size();) {
        int units = 1;
        const Piece piece = piece_for(text, i, units);
        i += units;
        if (chars + piece.chars > limit) {
            out.truncate(cut_at < 0 ? 0 : cut_at);
            return out + ELLIPSIS;
        }
        out += piece.text;
        chars += piece.chars;
        if (chars <= limit - 1)
            cut_at = out.size();
    }
    return out;
}

QString cut_to_columns(QString text, int columns, CutFrom from) {
    static const QString MARK = QStringLiteral("...");
    if (display_columns(text) <= columns)
        return text;
    const int room = std::max(columns - int(MARK.size()), 0);
    while (!text.isEmpty() && display_columns(text) > room) {
        if (from == CutFrom::end)
            text.chop(text.size() > 1 && QChar(text.back()).isLowSurrogate() ? 2 : 1);
        else
            text.remove(0, text.size() > 1 && QChar(text.front()).isHighSurrogate() ? 2 : 1);
    }
    return from == CutFrom::end ? text + MARK : MARK + text;
}

int display_columns(const QString& text) {
    int columns = 0;
    for (int i = 0; i < text.size();) {
        int units = 1;
        bool lone = false;
        const char32_t c = code_point_at(text, i, units, lone);
        i += units;
        columns += lone ? 1 : columns_of(c);
    }
    return columns;
}

}  // namespace wizard
