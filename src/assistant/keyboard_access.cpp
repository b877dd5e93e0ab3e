#include "keyboard_access.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QPointer>
#include <QTextDocument>
#include <QVariant>

#include <mutex>

#include "styles.h"

namespace assistant {

namespace {

constexpr char secret_property[] = "sarnSecretLine";
constexpr char button_property[] = "sarnActsAsButton";
constexpr char link_property[] = "sarnLink";
constexpr char decoration_property[] = "sarnDecoration";
constexpr char reading_order_property[] = "sarnReadingOrder";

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

// A picture or a label that the user presses (a button, pressed by Space), or a button or a label
// drawn as a link (a link).
class PressableInterface : public QAccessibleWidget {
public:
    PressableInterface(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.focusable = widget()->focusPolicy() != Qt::NoFocus;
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
        // Later, on the event loop: the press may block (the login), the screen reader's call
        // must not.
        if (auto* button = qobject_cast<QAbstractButton*>(widget())) {
            QMetaObject::invokeMethod(button, &QAbstractButton::click, Qt::QueuedConnection);
            return;
        }
        QCoreApplication::postEvent(widget(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Space,
                                                            Qt::NoModifier, QStringLiteral(" ")));
    }
};

// A label's text on one line: rich text as its plain text, line breaks and runs of blanks as
// one blank, none at either end.
class ReadableLabelInterface : public QAccessibleWidget {
public:
    explicit ReadableLabelInterface(QLabel* label)
        : QAccessibleWidget(label, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return readable_name(static_cast<QLabel*>(widget())->text());
        return QAccessibleWidget::text(t);
    }
};

// The frame around an input line: it hands the focus to its line (its focus proxy), so Qt would
// report it focusable and, with its line, focused; a screen reader hears of the line alone.
class DecorationInterface : public QAccessibleWidget {
public:
    explicit DecorationInterface(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::Whitespace) {}

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.focusable = false;
        s.focused = false;
        return s;
    }
    QString text(QAccessible::Text) const override { return {}; }
};

// The children that Qt's own interface of a widget lists, in Qt's order.
QList<QWidget*> child_widgets(const QWidget* widget) {
    QList<QWidget*> widgets;
    for (QObject* child : widget->children()) {
        auto* w = qobject_cast<QWidget*>(child);
        if (w != nullptr && !w->isWindow())
            widgets << w;
    }
    return widgets;
}

// A page's frame, whose children a screen reader reads in the page's order, not in the order
// in which they are stacked (the form keeps the stacking, which the drawing needs).
class ReadingOrderInterface : public QAccessibleWidget {
public:
    explicit ReadingOrderInterface(QWidget* frame)
        : QAccessibleWidget(frame, QAccessible::Border) {}

    int childCount() const override { return int(ordered().size()); }

    QAccessibleInterface* child(int index) const override {
        const QList<QWidget*> children = ordered();
        if (index < 0 || index >= children.size())
            return nullptr;
        return QAccessible::queryAccessibleInterface(children.at(index));
    }

    int indexOfChild(const QAccessibleInterface* child) const override {
        if (child == nullptr || !child->object() || !child->object()->isWidgetType())
            return -1;
        return int(ordered().indexOf(static_cast<QWidget*>(child->object())));
    }

private:
    QList<QWidget*> ordered() const {
        QList<QWidget*> rest = child_widgets(widget());
        QList<QWidget*> first;
        for (const QVariant& named : widget()->property(reading_order_property).toList()) {
            auto* w = qobject_cast<QWidget*>(named.value<QObject*>());
            if (w != nullptr && rest.removeOne(w))
                first << w;
        }
        return first + rest;
    }
};

QAccessibleInterface* wizard_interfaces(const QString&, QObject* object) {
    if (object == nullptr || !object->isWidgetType())
        return nullptr;
    if (object->property(secret_property).toBool()) {
        if (auto* line = qobject_cast<QLineEdit*>(object))
            return new SecretLineInterface(line);
    }
    auto* widget = static_cast<QWidget*>(object);
    if (object->property(button_property).toBool())
        return new PressableInterface(widget, QAccessible::Button);
    if (object->property(link_property).toBool())
        return new PressableInterface(widget, QAccessible::Link);
    if (object->property(decoration_property).toBool())
        return new DecorationInterface(widget);
    if (object->property(reading_order_property).isValid())
        return new ReadingOrderInterface(widget);
    // The wizard's own labels (each names its style).
    if (auto* label = qobject_cast<QLabel*>(object);
        label != nullptr && object->property(style_property).isValid())
        return new ReadableLabelInterface(label);
    return nullptr;
}

// Qt may have made a widget's usual interface already (building a form asks for some): it is
// dropped, so that the next question gets the wizard's own.
template <class Own>
void renew_interface(QWidget* widget) {
    install_accessible_interfaces();
    QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget);
    if (made != nullptr && dynamic_cast<Own*>(made) == nullptr) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
        QAccessible::queryAccessibleInterface(widget);
    }
}

bool is_return(const QKeyEvent* key) {
    return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
           (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

// Calls `press` when its widget has the focus and Space (with `space`) or Return goes down.
class KeyPress : public QObject {
public:
    KeyPress(QObject* owner, bool space, std::function<void()> press)
        : QObject(owner), space_(space), press_(std::move(press)) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        const bool space = space_ && key->key() == Qt::Key_Space && key->modifiers() == 0;
        if (!space && !is_return(key))
            return false;
        if (!key->isAutoRepeat())
            press_();
        return true;
    }

private:
    bool space_;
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
    // A focused button takes Return as it takes Space (Qt's buttons do so only in dialogs).
    for (QWidget* stop : stops) {
        auto* button = qobject_cast<QAbstractButton*>(stop);
        if (button == nullptr || button->property(button_property).toBool())
            continue;
        button->installEventFilter(new KeyPress(button, false, [button] {
            if (button->isEnabled())
                button->click();
        }));
    }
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

namespace {

void act_as(const char* property, QWidget* widget, std::function<void()> press) {
    widget->setProperty(property, true);
    renew_interface<PressableInterface>(widget);
    widget->setFocusPolicy(Qt::StrongFocus);
    auto* filter = new KeyPress(widget, true, std::move(press));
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

}  // namespace

void act_as_button(QWidget* widget, std::function<void()> press) {
    act_as(button_property, widget, std::move(press));
}

void act_as_link(QWidget* widget, std::function<void()> press) {
    act_as(link_property, widget, std::move(press));
}

void show_as_link(QAbstractButton* button, const QString& name, const QString& description) {
    button->setProperty(link_property, true);
    renew_interface<PressableInterface>(button);
    set_accessible(button, name, description);
}

void set_reading_order(QWidget* frame, std::initializer_list<QWidget*> order) {
    install_accessible_interfaces();
    QVariantList named;
    for (QWidget* widget : order) named << QVariant::fromValue<QObject*>(widget);
    frame->setProperty(reading_order_property, named);
    renew_interface<ReadingOrderInterface>(frame);
    // Qt's interfaces of the labels may have been made while the form was built.
    for (QLabel* label : frame->findChildren<QLabel*>()) {
        if (label->property(style_property).isValid() &&
            !label->property(decoration_property).toBool())
            renew_interface<ReadableLabelInterface>(label);
    }
}

void decorate_line(QWidget* frame, QWidget* line) {
    frame->setFocusProxy(line);
    frame->setProperty(decoration_property, true);
    frame->setAccessibleName(QString());
    renew_interface<DecorationInterface>(frame);
}

QString readable_name(const QString& label_text) {
    QString plain = label_text;
    if (Qt::mightBeRichText(label_text)) {
        QTextDocument document;
        document.setHtml(label_text);
        plain = document.toPlainText();
    }
    return plain.simplified();
}

void deliver_input_given_meanwhile() {
    // What the window system has sent so far is read, then delivered.
    QGuiApplication::sync();
    QCoreApplication::processEvents();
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
