#pragma once
// The user's hands: finds windows by title and clicks and types on the X server through
// xdotool (Debian package xdotool), which sends real input events, as a mouse and a keyboard
// would.
#include <QList>
#include <QPoint>
#include <QString>
#include <QWindow>

namespace walk::x_input {

// Visible top-level windows whose title is exactly `title` (none: empty).
QList<WId> visible_windows(const QString& title);

// Moves the pointer to `point` inside the window and presses and releases the left button.
void click(WId window, QPoint point);
// Moves the pointer without clicking (to leave a button that shows a hover colour).
void move_pointer(WId window, QPoint point);
// Gives the window the keyboard (there is no window manager to do it).
void focus(WId window);
// Types `text` into whatever has the keyboard; the text travels on standard input, so it never
// shows in a process list.
void type(const QString& text);
// Presses one key by its X name ("Return").
void key(const QString& name);

}  // namespace walk::x_input
