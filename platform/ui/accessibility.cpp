#include "platform/ui/accessibility.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QEvent>
#include <QHash>
#include <QKeyEvent>
#include <QTimer>

namespace {

// The roles set, by widget. The factory is asked about every object that
// gets an interface, Qt WebEngine's own among them, from a library built
// without RTTI: nothing is called on an object before it is known to be one
// of ours, where the sanitizers' type check would take the call for a fault.
QHash<const QObject*, QAccessible::Role>& roles_set()
{
    static QHash<const QObject*, QAccessible::Role> roles;
    return roles;
}

// A drop-down list named by what it chooses ("起始年份"), not by its current
// item, as Qt's own says on Linux; the item is its value and description.
class drop_down_accessible : public QAccessibleWidget {
  public:
    explicit drop_down_accessible(QComboBox* list) : QAccessibleWidget(list, QAccessible::ComboBox)
    {
    }
    QString text(QAccessible::Text t) const override
    {
        const auto* list = static_cast<const QComboBox*>(widget());
        if (t == QAccessible::Value)
            return list->currentText();
        if (t == QAccessible::Description) {
            const QString own = QAccessibleWidget::text(t);
            return own.isEmpty() ? list->currentText() : own;
        }
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override
    {
        return QStringList{showMenuAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& action) override
    {
        if (action == showMenuAction())
            static_cast<QComboBox*>(widget())->showPopup();
        else
            QAccessibleWidget::doAction(action);
    }
};

QAccessibleInterface* role_factory(const QString& class_name, QObject* object)
{
    if (class_name == QLatin1String("rg_drop_down_list"))
        return new drop_down_accessible(static_cast<QComboBox*>(object));
    const auto role = roles_set().constFind(object);
    if (role == roles_set().cend())
        return nullptr;
    return new QAccessibleWidget(static_cast<QWidget*>(object), *role);
}

class return_presses : public QObject {
  public:
    explicit return_presses(QAbstractButton* button) : QObject(button)
    {
        button->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || mods != Qt::NoModifier)
            return false;
        auto* button = static_cast<QAbstractButton*>(watched);
        if (!button->isEnabled() || key->isAutoRepeat())
            return true;
        button->animateClick();
        return true;
    }
};

} // namespace

void install_accessible_interfaces()
{
    static const bool installed = [] {
        QAccessible::installFactory(role_factory);
        return true;
    }();
    (void)installed;
}

void set_accessible_role(QWidget* widget, QAccessible::Role role)
{
    install_accessible_interfaces();
    if (!roles_set().contains(widget))
        QObject::connect(widget, &QObject::destroyed, [widget] { roles_set().remove(widget); });
    roles_set().insert(widget, role);
}

void press_on_return(QAbstractButton* button)
{
    new return_presses(button);
}

rg_announcer::rg_announcer(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("announcer"));
    set_accessible_role(this, QAccessible::Notification);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(0, 0, 1, 1);
    hide();
}

rg_announcer* rg_announcer::of(QWidget* window)
{
    auto* announcer = window->findChild<rg_announcer*>(QString(), Qt::FindDirectChildrenOnly);
    return announcer ? announcer : new rg_announcer(window);
}

void rg_announcer::announce(const QString& text)
{
    if (text.isEmpty())
        return;
    if (pending_.isEmpty())
        QTimer::singleShot(0, this, &rg_announcer::say_pending);
    pending_.append(text);
}

void rg_announcer::say_pending()
{
    // A screen reader speaks a notification when it is shown.
    hide();
    setAccessibleName(pending_.join(u'\n'));
    pending_.clear();
    show();
}
