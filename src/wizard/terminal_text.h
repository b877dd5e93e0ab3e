#pragma once
// Text that came from a unit or from the network (an address, a model, a reply, an error that
// quotes one), made fit for a terminal or a console line: nothing in it can move the cursor,
// clear the screen, retitle the window or turn the line around, and a very long text is cut.
#include <QString>

namespace wizard {

// The length terminal_safe gives a text when the caller names none: a line of a table or a
// console line, with room to spare.
inline constexpr int TERMINAL_TEXT_MAX_CHARS = 200;

// `text` with every character that a terminal would act on written as a visible escape:
//   - C0 controls (U+0000..U+001F), DEL (U+007F) and C1 controls (U+0080..U+009F) as \xHH,
//   - the bidirectional controls (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) and
//     the line and paragraph separators (U+2028, U+2029) as \uHHHH,
//   - a lone surrogate (invalid UTF-16) as \uHHHH of its own code unit,
// in lower-case hexadecimal. A backslash is doubled (\\), so every backslash in the result
// begins an escape and a text that already holds "\x1b" stays distinguishable from ESC.
// When the result would be longer than `max_chars` characters (code points, escapes counted by
// their length), it is cut to max_chars - 1 and ends with "…"; an escape or a surrogate pair is
// never split. A max_chars below 1 counts as 1.
QString terminal_safe(const QString& text, int max_chars = TERMINAL_TEXT_MAX_CHARS);

// The terminal columns `text` takes: East Asian wide and fullwidth characters (CJK, Hangul,
// fullwidth forms, emoji) count 2, combining marks, format characters (zero-width joiner,
// variation selectors) and controls 0, every other character 1. Meant for text that
// terminal_safe has made safe; a lone surrogate counts 1, as its escape would.
int display_columns(const QString& text);

// Which end of a text a cut takes away: its end (the usual), or its start (a path, whose end
// names the file).
enum class CutFrom { end, start };

// `text` as it is when it takes at most `columns` terminal columns; otherwise cut by whole
// characters (never half a surrogate pair) until it fits with "..." marking the cut.
QString cut_to_columns(QString text, int columns, CutFrom from = CutFrom::end);

}  // namespace wizard
