#include "page_switch.h"

#include <QObject>
#include <QPointer>

namespace assistant::detail {

namespace {

// Lives as a child of a window that could not take the stacked layout, and takes the layout and
// the next window with it when that window goes (at exit): nothing of the wizard is leaked.
class DetachedStackKeeper : public QObject {
public:
    DetachedStackKeeper(QWidget* owner, QStackedLayout* stack, QWidget* next)
        : QObject(owner), stack_(stack), next_(next) {}
    ~DetachedStackKeeper() override {
        delete stack_;
        delete next_.data();
    }

private:
    QStackedLayout* stack_;
    QPointer<QWidget> next_;
};

}  // namespace

QStackedLayout* make_stack_for(QWidget* current) {
    if (current->layout() != nullptr)
        return new QStackedLayout();
    return new QStackedLayout(current);
}

void keep_with(QWidget* current, QStackedLayout* stack, QWidget* next) {
    // An installed layout already belongs to the current page, and the next page becomes its
    // child when it is added.
    if (stack->parent() == current)
        return;
    new DetachedStackKeeper(current, stack, next);
}

}  // namespace assistant::detail
