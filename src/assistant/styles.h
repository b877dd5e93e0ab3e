#pragma once
// The wizard's look, defined once: every styled widget of a form names its style in the dynamic
// property `sarnStyle` ("primary_button", "note_text:22", "picture:Upload", ...), and
// apply_styles() gives each such widget the style sheet (and, where the style asks for it, the
// Arial font family) after setupUi has built the form.
#include <QString>
#include <QStringList>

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
// "picture:<base name>". Throws qrxv2::compat::LookupError for a name that no style has.
Style style(const QString& name);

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
