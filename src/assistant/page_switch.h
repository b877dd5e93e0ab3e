#pragma once
// The one way a page hands over to the next: a stacked layout on the current page holds the
// current page's frame (or, on the login window, the window itself) and the freshly built next
// page, and the next page becomes current. Pages are never reused or destroyed while the wizard
// runs.
#include <QStackedLayout>
#include <QWidget>

#include "keyboard_access.h"

namespace assistant {

namespace detail {
// A main window already has a layout of its own, so a stacked layout cannot be installed on it
// (Qt would refuse with a warning). There the layout is made without a parent widget, the next
// page stays a window of its own, and the current window keeps both until it is destroyed.
QStackedLayout* make_stack_for(QWidget* current);
void keep_with(QWidget* current, QStackedLayout* stack, QWidget* next);
}  // namespace detail

// `shown` is what index 0 holds: the current page's `frame`, or the login window itself.
// From a plain page the next page becomes a child of the current one and takes its place; from
// the login window, making index 1 current hides the window and shows the next page as a new
// top-level window.
template <class Next>
Next* switch_page(QWidget* current, QWidget* shown) {
    QStackedLayout* stack = detail::make_stack_for(current);
    auto* next = new Next();
    detail::keep_with(current, stack, next);
    stack->addWidget(shown);
    stack->addWidget(next);
    stack->setCurrentIndex(1);
    give_first_focus(next);
    return next;
}

}  // namespace assistant
