#include "keyboard_access.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QLineEdit>
#include <QList>
#include <QVariant>

#include <mutex>

#include "styles.h"

namespace assistant {

namespace {

constexpr char secret_property[] = "sarnSecretLine";
constexpr char button_property[] = "sarnActsAsButton";

// A password line for the accessibility bus. Qt's own interface of a line hands out the typed
// characters in its text-change events whatever the echo mode; without a text interface the
// bridge drops those events, so the line has none and reports only its role, its state and a
// masked value.
class SecretLineInterface : public QAccessibleWidget {
public:
    explicit SecretLineInterface(QLineEdit* line)
        : QAccessibleWidget(line, QAccessible::EditableText) {}

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.editable = true;
        s.focusable = true;
        s.passwordEdit = masked();
        return s;
    }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) {
            const QLineEdit* l = line();
            // Shown in clear on the screen, it may be read; hidden, only its length.
            return masked() ? QString(l->text().size(), QLatin1Char('*')) : l->text();
        }
        return QAccessibleWidget::text(t);
    }

    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::TextInterface || t == QAccessible::EditableTextInterface)
            return nullptr;
        return QAccessibleWidget::interface_cast(t);
    }

private:
    QLineEdit* line() const { return static_cast<QLineEdit*>(widget()); }
    bool masked() const { return line()->echoMode() != QLineEdit::Normal; }
};

// A picture or a label that the user presses: a button, pressed by Space.
class ButtonLikeInterface : public QAccessibleWidget {
public:
    explicit ButtonLikeInterface(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::Button) {}

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.focusable = true;
        return s;
    }

    QStringList actionNames() const override {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& action) override {
        if (action != pressAction()) {
            QAccessibleWidget::doAction(action);
            return;
        }
        QCoreApplication::postEvent(widget(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Space,
                                                            Qt::NoModifier, QStringLiteral(" ")));
    }
};

QAccessibleInterface* wizard_interfaces(const QString&, QObject* object) {
    if (object == nullptr || !object->isWidgetType())
        return nullptr;
    if (object->property(secret_property).toBool()) {
        if (auto* line = qobject_cast<QLineEdit*>(object))
            return new SecretLineInterface(line);
    }
    if (object->property(button_property).toBool())
        return new ButtonLikeInterface(static_cast<QWidget*>(object));
    return nullptr;
}

// Qt may have made a widget's usual interface already (building a form asks for some): it is
// dropped, so that the next question gets the wizard's own.
template <class Own>
void renew_interface(QWidget* widget) {
    QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget);
    if (made != nullptr && dynamic_cast<Own*>(made) == nullptr) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
        QAccessible::queryAccessibleInterface(widget);
    }
}

// Calls `press` when its widget has the focus and Space goes down.
class SpacePress : public QObject {
public:
    SpacePress(QWidget* widget, std::function<void()> press)
        : QObject(widget), press_(std::move(press)) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Space || key->modifiers() != Qt::NoModifier)
            return false;
        if (!key->isAutoRepeat())
            press_();
        return true;
    }

private:
    std::function<void()> press_;
};

// Shows `ring` while its parent has the focus.
class RingWhileFocused : public QObject {
public:
    explicit RingWhileFocused(QWidget* ring) : QObject(ring), ring_(ring) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::FocusIn) {
            // Above the picture's viewport, which its view may have raised meanwhile.
            ring_->raise();
            ring_->show();
        } else if (event->type() == QEvent::FocusOut)
            ring_->hide();
        return false;
    }

private:
    QWidget* ring_;
};

// The widget that takes a key or a click in place of `widget` (a scroll area's viewport).
QList<QWidget*> with_viewport(QWidget* widget) {
    QList<QWidget*> all{widget};
    if (auto* area = qobject_cast<QAbstractScrollArea*>(widget))
        all << area->viewport();
    return all;
}

}  // namespace

void install_accessible_interfaces() {
    static std::once_flag installed;
    std::call_once(installed, [] { QAccessible::installFactory(wizard_interfaces); });
}

void set_focus_order(QWidget* page, std::initializer_list<QWidget*> order, QWidget* first) {
    const QList<QWidget*> stops(order);
    for (QWidget* widget : page->findChildren<QWidget*>()) {
        bool inside_a_stop = false;
        for (QWidget* stop : stops)
            inside_a_stop = inside_a_stop || stop == widget || stop->isAncestorOf(widget);
        if (inside_a_stop)
            continue;
        QWidget* proxy = widget->focusProxy();
        // Qt passes a focus policy on to the focus proxy: the proxy is let go meanwhile. A frame
        // around a line that is a stop still hands a click to its line.
        widget->setFocusProxy(nullptr);
        widget->setFocusPolicy(proxy != nullptr && stops.contains(proxy) ? Qt::ClickFocus
                                                                         : Qt::NoFocus);
        widget->setFocusProxy(proxy);
    }
    for (int i = 1; i < stops.size(); ++i) QWidget::setTabOrder(stops[i - 1], stops[i]);
    if (first == nullptr && !stops.isEmpty())
        first = stops.first();
    page->setProperty("sarnFirstFocus", QVariant::fromValue<QObject*>(first));
}

void give_first_focus(QWidget* page) {
    auto* first = qobject_cast<QWidget*>(page->property("sarnFirstFocus").value<QObject*>());
    if (first == nullptr)
        return;
    // A disabled or hidden first stop (a "Next" with nothing to update) passes on the focus.
    if (first->isEnabled() && first->isVisibleTo(page))
        first->setFocus(Qt::TabFocusReason);
    else
        first->nextInFocusChain()->setFocus(Qt::TabFocusReason);
}

void act_as_button(QWidget* widget, std::function<void()> press) {
    widget->setProperty(button_property, true);
    renew_interface<ButtonLikeInterface>(widget);
    widget->setFocusPolicy(Qt::StrongFocus);
    auto* filter = new SpacePress(widget, std::move(press));
    for (QWidget* target : with_viewport(widget)) target->installEventFilter(filter);
    // A picture's viewport is no stop of its own (it passes a click's focus to the view, which
    // would show it to a screen reader as a second, unnamed button).
    if (auto* area = qobject_cast<QAbstractScrollArea*>(widget)) {
        QWidget* viewport = area->viewport();
        QWidget* proxy = viewport->focusProxy();
        viewport->setFocusProxy(nullptr);
        viewport->setFocusPolicy(Qt::NoFocus);
        viewport->setFocusProxy(proxy);
    }
}

void ring_while_focused(QWidget* picture) {
    auto* ring = new QFrame(picture);
    ring->setObjectName(QStringLiteral("focus_ring"));
    ring->setAttribute(Qt::WA_TransparentForMouseEvents);
    ring->setFocusPolicy(Qt::NoFocus);
    ring->setGeometry(picture->rect());
    apply_style(ring, QStringLiteral("focus_ring"));
    ring->setVisible(picture->hasFocus());
    ring->raise();
    picture->installEventFilter(new RingWhileFocused(ring));
}

void set_accessible(QWidget* widget, const QString& name, const QString& description) {
    widget->setAccessibleName(name);
    if (!description.isEmpty())
        widget->setAccessibleDescription(description);
}

void keep_secret(QWidget* line) {
    line->setProperty(secret_property, true);
    renew_interface<SecretLineInterface>(line);
}

void announce_failure(QWidget* text) {
    text->setFocus(Qt::OtherFocusReason);
    QAccessibleEvent alert(text, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

}  // namespace assistant
