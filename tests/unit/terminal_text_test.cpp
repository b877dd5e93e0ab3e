// Text from units made safe for a terminal: hostile control sequences come out as visible
// escapes, long texts are cut, and the columns a text takes are counted for the redraw.
#include "wizard/terminal_text.h"

#include <gtest/gtest.h>
#include <QString>
#include <QVector>

#include <algorithm>
#include <ostream>

namespace {

// Runs tables of texts through terminal_safe and display_columns. Each escaping row is compared
// with its exact expected text and then checked against two general rules, that no control is left
// and that the length limit holds, so a mistake in a row's expected text cannot hide a breach of
// either. The column rows count the cells a text takes on screen, which differs from its number of
// characters; one of them measures the output of terminal_safe itself.
const QString ELLIPSIS = QStringLiteral("\u2026");

struct SafeCase {
    const char* name;
    QString input;
    QString expected;
    // Rows that leave this out are run with the library's own limit.
    int max_chars = wizard::TERMINAL_TEXT_MAX_CHARS;
};

void PrintTo(const SafeCase& c, std::ostream* os) {
    *os << c.name;
}

class TerminalSafe : public ::testing::TestWithParam<SafeCase> {};

// Nothing a terminal acts on may survive: no C0 or C1 control, no DEL, no bidirectional
// control, no lone surrogate.
bool holds_no_control(const QString& s) {
    for (int i = 0; i < s.size(); ++i) {
        const ushort u = s.at(i).unicode();
        // Characters beyond U+FFFF are stored as two surrogates. A proper pair is a normal
        // character, so both halves are skipped together; the bounds check comes first because the
        // text may end on a high half.
        const bool pair =
            s.at(i).isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate();
        if (pair) {
            ++i;
            continue;
        }
        // Pairs are already skipped, so a surrogate that gets here stands alone. The range from
        // 0x2028 starts with the line and paragraph separators, followed by the bidirectional
        // embeddings and overrides.
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F) || s.at(i).isSurrogate() || u == 0x061C ||
            u == 0x200E || u == 0x200F || (u >= 0x2028 && u <= 0x202E) ||
            (u >= 0x2066 && u <= 0x2069)) {
            return false;
        }
    }
    return true;
}

TEST_P(TerminalSafe, EscapesWhatATerminalWouldActOn) {
    const SafeCase& c = GetParam();
    const QString out = wizard::terminal_safe(c.input, c.max_chars);
    EXPECT_EQ(out, c.expected);
    EXPECT_TRUE(holds_no_control(out));
    // toUcs4 counts an emoji as one character, where QString::size would count two. A limit below
    // one is treated as one, which leaves room for the ellipsis alone.
    EXPECT_LE(out.toUcs4().size(), std::max(1, c.max_chars));
}

// Must stay longer than TERMINAL_TEXT_MAX_CHARS, or the row that uses it no longer tests the cut.
const QString LONG_TEXT = QString(10000, QLatin1Char('A'));

// The ellipsis counts towards the limit. With limit 5, "ab", ESC, "cdef" has four places before
// it; "ab" takes two, the escape needs four, so it is dropped whole. That input is written as two
// literals because "cdef" would otherwise be read as more hex digits. The NUL row is joined from
// parts, since a plain literal would end at the zero. Doubling backslashes keeps a typed "\x1b"
// distinct from an escaped ESC.
INSTANTIATE_TEST_SUITE_P(
    Texts, TerminalSafe,
    ::testing::Values(
        SafeCase{"plain_ascii_unchanged", "K7 1.0 192.168.1.20", "K7 1.0 192.168.1.20"},
        SafeCase{"empty", "", ""}, SafeCase{"csi_clear_screen", "X9\x1b[2J", "X9\\x1b[2J"},
        SafeCase{"osc_title_with_bel", "X9\x1b]0;owned\x07", "X9\\x1b]0;owned\\x07"},
        SafeCase{"carriage_return", "ok\rFAILED", "ok\\x0dFAILED"},
        SafeCase{"newline_and_tab", "a\nb\tc", "a\\x0ab\\x09c"},
        SafeCase{"backspace", "pass\b\b\b\bfail", "pass\\x08\\x08\\x08\\x08fail"},
        SafeCase{"nul", QString("a") + QChar(0) + "b", "a\\x00b"},
        SafeCase{"del", "a\x7f", "a\\x7f"},
        SafeCase{"c1_csi", QStringLiteral("a\u009b2Jb"), "a\\x9b2Jb"},
        SafeCase{"bidi_override", QStringLiteral("abc\u202Etxt.exe"), "abc\\u202etxt.exe"},
        SafeCase{"bidi_isolates_and_marks", QStringLiteral("\u2066\u2069\u200E\u200F\u061C"),
                 "\\u2066\\u2069\\u200e\\u200f\\u061c"},
        SafeCase{"line_separator", QStringLiteral("a\u2028b"), "a\\u2028b"},
        SafeCase{"backslash_is_doubled", "C:\\fw\\x1b", "C:\\\\fw\\\\x1b"},
        SafeCase{"lone_high_surrogate", QString("a") + QChar(0xD800) + "b", "a\\ud800b"},
        SafeCase{"lone_low_surrogate_at_end", QString("a") + QChar(0xDC01), "a\\udc01"},
        SafeCase{"emoji_pair_kept", QStringLiteral("ok \U0001F600"),
                 QStringLiteral("ok \U0001F600")},
        SafeCase{"wide_cjk_kept", QStringLiteral("\u6E2C\u8A66"), QStringLiteral("\u6E2C\u8A66")},
        SafeCase{"combining_accent_kept", QStringLiteral("e\u0301"), QStringLiteral("e\u0301")},
        SafeCase{"ten_thousand_chars_cut", LONG_TEXT,
                 QString(wizard::TERMINAL_TEXT_MAX_CHARS - 1, QLatin1Char('A')) + ELLIPSIS},
        SafeCase{"exactly_the_limit_kept", "abcde", "abcde", 5},
        SafeCase{"one_over_the_limit_cut", "abcdef", "abcd" + ELLIPSIS, 5},
        SafeCase{"cut_never_splits_an_escape",
                 "ab\x1b"
                 "cdef",
                 "ab" + ELLIPSIS, 5},
        SafeCase{"cut_never_splits_a_pair", QStringLiteral("abc\U0001F600\U0001F600d"),
                 QStringLiteral("abc\U0001F600") + ELLIPSIS, 5},
        SafeCase{"limit_below_one_counts_as_one", "abc", ELLIPSIS, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct ColumnsCase {
    const char* name;
    QString text;
    int columns;
};

void PrintTo(const ColumnsCase& c, std::ostream* os) {
    *os << c.name;
}

class DisplayColumns : public ::testing::TestWithParam<ColumnsCase> {};

TEST_P(DisplayColumns, CountsWhatTheTerminalDraws) {
    EXPECT_EQ(wizard::display_columns(GetParam().text), GetParam().columns);
}

// Wide characters take two columns, joiners, selectors and combining accents none. The joined
// emoji is 2 + 0 + 2 + 0 = 4, and the two accented letters make 2. The escaped text is "X9" (2),
// the visible escape (4) and "[2J" (3), 9 in all.
INSTANTIATE_TEST_SUITE_P(
    Texts, DisplayColumns,
    ::testing::Values(ColumnsCase{"ascii", "K7 2.0", 6}, ColumnsCase{"empty", "", 0},
                      ColumnsCase{"cjk_wide", QStringLiteral("\u6E2C\u8A66\u6A5F"), 6},
                      ColumnsCase{"hangul_syllables", QStringLiteral("\uD55C\uAE00"), 4},
                      ColumnsCase{"fullwidth_latin", QStringLiteral("\uFF2B\uFF17"), 4},
                      ColumnsCase{"halfwidth_katakana", QStringLiteral("\uFF76\uFF85"), 2},
                      ColumnsCase{"emoji", QStringLiteral("\U0001F600!"), 3},
                      ColumnsCase{"emoji_with_zwj_and_selector",
                                  QStringLiteral("\U0001F469\u200D\U0001F4BB\uFE0F"), 4},
                      ColumnsCase{"combining_accents", QStringLiteral("e\u0301a\u0300\u0323"), 2},
                      ColumnsCase{"escaped_hostile_text", wizard::terminal_safe("X9\x1b[2J"), 9},
                      ColumnsCase{"ellipsis", QStringLiteral("ab\u2026"), 3}),
    [](const auto& info) { return std::string(info.param.name); });

// The one cut of every table cell, progress line and path: whole characters, "..." at the cut,
// never wider than asked.
TEST(CutToColumns, FitsByWholeCharactersAndMarksTheCut) {
    using wizard::CutFrom;
    const QString wide =
        QString::fromUtf8("\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2\xe5\xad\x97");  // 4 wide
    const QString emoji = QString::fromUtf8(
        "ab\xf0\x9f\x98\x80\xf0\x9f\x98\x80"
        "cd");  // 8 columns
    const struct {
        QString text;
        int columns;
        CutFrom from;
        QString cut;
    } rows[] = {
        {"fits exactly", 12, CutFrom::end, "fits exactly"},
        {"one too many", 11, CutFrom::end, "one too ..."},
        {"/a/long/path/fw.bin", 12, CutFrom::start, "...th/fw.bin"},
        {wide, 7, CutFrom::end, wide.left(2) + "..."},
        {emoji, 7, CutFrom::end, emoji.left(4) + "..."},  // never half of the pair
        {"abc", 2, CutFrom::end, "..."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.toStdString());
        const QString cut = wizard::cut_to_columns(row.text, row.columns, row.from);
        EXPECT_EQ(cut, row.cut);
        if (row.columns >= 3) {
            EXPECT_LE(wizard::display_columns(cut), row.columns);
        }
    }
}

}  // namespace
