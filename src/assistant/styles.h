#pragma once
// The wizard's look, defined once: every styled widget of a form names its style in the dynamic
// property `sarnStyle` ("primary_button", "note_text:22", "picture:Upload", ...), and
// apply_styles() gives each such widget the style sheet (and, where the style asks for it, the
// Arial font family) after setupUi has built the form.
#include <QColor>
#include <QString>
#include <QStringList>

class QPalette;
class QWidget;

namespace assistant {

// The dynamic property through which a form names a widget's style.
inline constexpr char style_property[] = "sarnStyle";

struct Style {
    QString sheet;
    // The widget's own font gets the family Arial, its size left unset (the sheet gives it).
    bool arial_font = false;
};

// Style by name: a base style, optionally with a variant after ':'. Pictures are
// "picture:<base name>". Throws qrxv2::compat::LookupError for a name that no style has. While
// the high-contrast look is in use (use_high_contrast), its variant of the style.
Style style(const QString& name);

// The colours of the high-contrast look: the system's own (its palette), each one that falls
// short of WCAG AA against the page replaced by black or white, whichever stands out more: 4.5:1
// for text (and the button's text on a hovered button), 3:1 for the focus, which marks the
// focused control, the focused line's frame and the progress.
struct ContrastColours {
    QColor page;           // the window's background
    QColor text;           // every text, the frames of lines, the failure box, the bar's track
    QColor button_text;    // the main buttons' text and border (their face is the page)
    QColor link;           // links and their underline
    QColor focus;          // the focus ring, a hovered button, the progress
    QColor focus_text;     // the text of a hovered button
    QColor disabled_text;  // a disabled button, and the lines' placeholder texts
};
ContrastColours contrast_colours(const QPalette& system);

// The contrast ratio of two colours by WCAG 2 (their alpha left aside), 1 to 21.
double contrast_ratio(const QColor& a, const QColor& b);

// The high-contrast variant of the style `name` in `colours`; the same names as style().
Style high_contrast_style(const QString& name, const ContrastColours& colours);

// From now on style() and apply_style() give the high-contrast variant, in the colours of
// `system`. The program calls it once, before the first window, when the desktop asks for high
// contrast; without it every style is the default look, unchanged.
void use_high_contrast(const QPalette& system);

// When the desktop asks for high contrast: use_high_contrast() in the desktop's colours (the
// contrast theme's system colours on Windows, the application's palette elsewhere). True then.
bool follow_desktop_contrast();

// Every style name known, for the tests.
QStringList style_names();

// Sets the style `name` on one widget (sheet, font, and the name in `sarnStyle`). The login
// window uses it to swap the input frame's focus colour and the eye picture.
void apply_style(QWidget* widget, const QString& name);

// Applies the named style of `root` and of every widget inside it.
void apply_styles(QWidget* root);

// ":/resource/assets/<base_name>.png", the plain-size picture of the image collection.
QString picture_path(const QString& base_name);

// Registers the image collection with Qt's resource system. It lives in a static library, so
// the program (and each test) calls this before any form draws a picture; calling it again
// does nothing.
void init_resources();

}  // namespace assistant
