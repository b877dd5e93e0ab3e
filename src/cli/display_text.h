#pragma once
// Text that comes from a unit or the network (models, versions, addresses, replies, error
// messages) before it reaches the terminal: control characters, escape sequences and direction
// overrides are replaced, and the text is bounded, so a unit cannot move the cursor, recolour
// the screen or push a line out of its place. The JSON report keeps the exact text.
#include <QString>

namespace cli {

// The longest text of one unit that a table cell or a progress line shows.
inline constexpr int MAX_SHOWN_CHARS = 200;

QString display_text(const QString& text, int max_chars = MAX_SHOWN_CHARS);

// The terminal columns that `text` (already made safe) takes.
int display_width(const QString& text);

}  // namespace cli
