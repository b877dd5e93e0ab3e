#pragma once
// What the pages add for a keyboard and a screen reader: the Tab order and the first focus of a
// page, widgets that are not buttons but answer Space like one (the eye, "Choose a new file "),
// accessible names, the announcement of a failure, and a password line that never puts its
// characters on the accessibility bus.
#include <QString>
#include <QWidget>

#include <functional>
#include <initializer_list>

namespace assistant {

// Installs the accessible interfaces of the wizard's own widgets (the secret line and the
// widgets that act as buttons); calling it again does nothing.
void install_accessible_interfaces();

// Only `order` (visible or not) are Tab stops of `page`, in that order; every other widget of the
// page that would take the focus by Tab or click no longer does. `first` (the first of them when
// null) takes the focus when the page is given it (page_switch does so after each switch).
void set_focus_order(QWidget* page, std::initializer_list<QWidget*> order,
                     QWidget* first = nullptr);

// The page takes the keyboard focus: its first Tab stop gets it.
void give_first_focus(QWidget* page);

// `widget` becomes a Tab stop that is a button for a screen reader and calls `press` on Space
// (its mouse handling is its own business).
void act_as_button(QWidget* widget, std::function<void()> press);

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
