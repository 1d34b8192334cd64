#include "platform/ui/form_base.h"

#include "platform/ui/accessibility.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFont>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QStyle>

QPoint placed_inside(const QRect& area, QSize outer)
{
    return {area.x() + qMax(0, (area.width() - outer.width()) / 2),
            area.y() + qMax(0, (area.height() - outer.height()) / 2)};
}

rg_form_window::rg_form_window(rg_form_base& form)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                           Qt::MSWindowsFixedSizeDialogHint),
      form_(form)
{
    set_accessible_role(this, QAccessible::Window);
}

void rg_form_window::take_keyboard()
{
    wants_keyboard_ = true;
    activateWindow();
}

bool rg_form_window::event(QEvent* event)
{
    if (event->type() == QEvent::WindowActivate) {
        wants_keyboard_ = false;
    } else if (event->type() == QEvent::WinIdChange && wants_keyboard_ && isVisible()) {
        activateWindow();
    }
    return QWidget::event(event);
}

void rg_form_window::closeEvent(QCloseEvent* event)
{
    form_.handle_close(event);
}

bool rg_form_window::focusNextPrevChild(bool next)
{
    const QList<QPointer<QWidget>>& order = form_.tab_order_;
    QWidget* focus = QApplication::focusWidget();
    qsizetype at = -1;
    for (qsizetype i = 0; i < order.size() && at < 0; ++i)
        if (order[i] && focus && (order[i] == focus || order[i]->isAncestorOf(focus)))
            at = i;
    if (at < 0)
        return QWidget::focusNextPrevChild(next);
    for (qsizetype step = 1; step < order.size(); ++step) {
        const qsizetype i = (at + (next ? step : order.size() - step)) % order.size();
        QWidget* control = order[i];
        if (!control || !control->isVisibleTo(this) || !control->isEnabled())
            continue;
        QWidget* taker = control;
        while (taker->focusProxy())
            taker = taker->focusProxy();
        if (!(taker->focusPolicy() & Qt::TabFocus))
            continue;
        control->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }
    return true;
}

rg_form_base::rg_form_base() = default;

rg_form_base::~rg_form_base()
{
    if (window_)
        qApp->removeEventFilter(this);
    delete window_.data();
    delete closing_window_.data();
}

bool rg_form_base::create_window()
{
    if (window_)
        return true;
    window_ = new rg_form_window(*this);
    window_->setAttribute(Qt::WA_DeleteOnClose, false);
    window_->setWindowTitle(title_);
    // No icon of its own: the window shows the program's once it is loaded.
    window_->setFixedSize(client_width(), client_height());
    // The system's UI face at 9 points, for the form and every control in it.
    QFont font = QApplication::font();
    font.setPointSize(9);
    window_->setFont(font);
    attach_event_handlers();
    create_controls();

    // The frame is the window manager's; centre the client area plus the
    // style's idea of a title bar and border, as the frame will add them.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const int frame = window_->style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
        const int title = window_->style()->pixelMetric(QStyle::PM_TitleBarHeight);
        window_->move(
            placed_inside(screen->availableGeometry(),
                          QSize(client_width() + 2 * frame, client_height() + title + 2 * frame)));
    }
    qApp->installEventFilter(this);
    window_->show();
    // A new window takes the keyboard, also where no window manager gives it.
    window_->take_keyboard();
    on_created();
    // The focused control shows its focus from the start, not only after a
    // first Tab.
    window_->setAttribute(Qt::WA_KeyboardFocusChange);
    return true;
}

void rg_form_base::destroy_window()
{
    if (!window_)
        return;
    qApp->removeEventFilter(this);
    delete closing_window_.data();
    closing_window_ = window_;
    window_.clear();
    closing_window_->hide();
    closing_window_->deleteLater();
    emit window_closed();
}

void rg_form_base::set_title(const QString& title)
{
    title_ = title;
    if (window_)
        window_->setWindowTitle(title);
}

void rg_form_base::set_tab_order(std::initializer_list<QWidget*> controls)
{
    tab_order_.clear();
    for (QWidget* control : controls)
        tab_order_.append(control);
}

bool rg_form_base::escape_requests_close(QWidget*) const
{
    return true;
}

void rg_form_base::handle_close(QCloseEvent* event)
{
    event->ignore();
    if (on_close_requested())
        destroy_window();
}

bool rg_form_base::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress || !window_)
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Escape || key->modifiers() != Qt::NoModifier)
        return false;
    auto* target = qobject_cast<QWidget*>(watched);
    if (!target)
        return false;
    // An opened drop-down list is a popup window of its own, and Esc there
    // closes the form, not only the list. On X11 the list has closed itself
    // already when the key press arrives (at the shortcut check before it),
    // so the popup is recognised by its kind, not by being open. Any other
    // popup (a context menu, the engine's menus) takes Esc for itself.
    QWidget* owner = target;
    QWidget* focus = QApplication::focusWidget();
    if (target->window()->windowType() == Qt::Popup) {
        auto* list = qobject_cast<QComboBox*>(target->window()->parentWidget());
        if (!list)
            return false;
        owner = list;
        focus = list;
    }
    if (owner->window() != window_.data())
        return false;
    if (!focus || focus->window() != window_.data())
        focus = window_.data();
    if (!escape_requests_close(focus))
        return false;
    if (auto* list = qobject_cast<QComboBox*>(owner))
        list->hidePopup();
    window_->close();
    return true;
}
