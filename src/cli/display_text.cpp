/*
 * Prepares text for a terminal: one function replaces control and direction characters and cuts
 * the length, the other counts the columns the result takes. Both work on whole code points, so an
 * emoji stored as two UTF-16 units counts as one character.
 */
#include "display_text.h"

#include <QVector>

namespace cli {

namespace {

// Line breaks and tabs fall under the first range too, so cleaned text stays on one line.
bool unsafe(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0) ||        // C0, DEL and C1 controls (ESC, CSI, ...)
           (c >= 0x202A && c <= 0x202E) ||               // direction embeddings and overrides
           (c >= 0x2066 && c <= 0x2069) ||               // direction isolates
           c == 0x200E || c == 0x200F || c == 0x061C ||  // direction marks
           c == 0x2028 || c == 0x2029 || c == 0xFEFF;
}

bool wide(char32_t c) {
    // East Asian wide and full-width ranges, and the emoji planes: two columns each.
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) ||
           (c >= 0x20000 && c <= 0x3FFFD);
}

}  // namespace

QString display_text(const QString& text, int max_chars) {
    QString out;
    int shown = 0;
    const QVector<uint> points = text.toUcs4();
    for (const uint point : points) {
        // Tested before adding: with a limit of 3, "abc" stays whole and "abcd" becomes "abc...",
        // the dots coming on top of the limit.
        if (shown >= max_chars) {
            out += QStringLiteral("...");
            break;
        }
        const char32_t c = char32_t(point);
        out += unsafe(c) ? QString(QChar(0xFFFD)) : QString::fromUcs4(&c, 1);
        ++shown;
    }
    return out;
}

int display_width(const QString& text) {
    int columns = 0;
    for (const uint point : text.toUcs4()) {
        const QChar::Category category = QChar::category(point);
        // Combining marks take no column of their own.
        if (category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing)
            continue;
        columns += wide(char32_t(point)) ? 2 : 1;
    }
    return columns;
}

}  // namespace cli
