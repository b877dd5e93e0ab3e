#pragma once
// The one way a page hands over to the next: a stacked layout on the current page holds the
// current page's frame (or, on the login window, the window itself) and the freshly built next
// page, and the next page becomes current. Pages are never reused or destroyed.
#include <QStackedLayout>
#include <QWidget>

namespace assistant {

// `shown` is what index 0 holds: the current page's `frame`, or the login window itself.
// The layout's parent is the current page; on a main window (which has a layout of its own) it
// cannot be installed, so there the next page stays a top-level window of its own.
template <class Next>
Next* switch_page(QWidget* current, QWidget* shown) {
    auto* layout = new QStackedLayout(current);
    auto* next = new Next();
    layout->addWidget(shown);
    layout->addWidget(next);
    layout->setCurrentIndex(1);
    return next;
}

}  // namespace assistant
