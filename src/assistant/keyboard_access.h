#pragma once
// What the pages add for a keyboard and a screen reader: the Tab order and the first focus of a
// page, Return on a focused button, widgets that are not buttons but answer Space and Return like
// one (the eye, "Choose a new file "), links that a screen reader knows as links, the reading
// order of a page, accessible names without line breaks, the announcement of a failure, and a
// password line that never puts its characters on the accessibility bus.
#include <QString>
#include <QWidget>

class QAbstractButton;

#include <functional>
#include <initializer_list>

namespace assistant {

// Installs the accessible interfaces of the wizard's own widgets (the secret line and the
// widgets that act as buttons); calling it again does nothing.
void install_accessible_interfaces();

// Only `order` (visible or not) are Tab stops of `page`, in that order; every other widget of the
// page that would take the focus by Tab or click no longer does. `first` (the first of them when
// null) takes the focus when the page is given it (page_switch does so after each switch).
// Return (and Enter) on a stop that is a button presses it, as Space does.
void set_focus_order(QWidget* page, std::initializer_list<QWidget*> order,
                     QWidget* first = nullptr);

// The page takes the keyboard focus: its first Tab stop gets it.
void give_first_focus(QWidget* page);

// `widget` becomes a Tab stop that is a button for a screen reader and calls `press` on Space
// or Return (its mouse handling is its own business).
void act_as_button(QWidget* widget, std::function<void()> press);

// The same for a widget drawn as a link ("Choose a new file "): a link for a screen reader.
void act_as_link(QWidget* widget, std::function<void()> press);

// A button drawn as a link is a link for a screen reader, named by what it opens, with the
// address (or what it does) as its description.
void show_as_link(QAbstractButton* button, const QString& name, const QString& description);

// A screen reader reads the widgets of `frame` in this order (top to bottom, as the page shows
// them), whatever their stacking; the widgets not named (empty frames, drop areas' insides)
// follow, in their own order.
void set_reading_order(QWidget* frame, std::initializer_list<QWidget*> order);

// `frame` is drawn around `line` and hands a click or the focus on to it (and shows the focus
// ring while the line has it); a screen reader hears of one focused object, the line, and of the
// frame as a filler with no name.
void decorate_line(QWidget* frame, QWidget* line);

// The name a screen reader gets for a label's text: its plain text on one line, without
// surrounding blanks ("Log in ... your \nSarn K7." gives "Log in ... your Sarn K7.").
QString readable_name(const QString& label_text);

// A blocking step (the login) held the event loop: the keys and clicks given meanwhile are
// delivered now, while the caller keeps its button disabled, so that none of them repeats the
// step.
void deliver_input_given_meanwhile();

// A picture that takes the focus shows the focus ring over itself while it has it.
void ring_while_focused(QWidget* picture);

// The accessible name and, when not empty, the description.
void set_accessible(QWidget* widget, const QString& name, const QString& description = {});

// `line` is a password line: while it hides its text, a screen reader learns only that it is a
// password line and how many characters it holds, never the characters, neither in events nor by
// asking.
void keep_secret(QWidget* line);

// A failure that has just been shown: its text takes the focus (a screen reader reads it) and an
// alert is raised for it.
void announce_failure(QWidget* text);

}  // namespace assistant
