#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <initializer_list>

class rg_form_base;

// Where a window of outer size `outer` goes in the available `area` of its
// screen: centred, and where it is larger than the area, at the area's left
// or top edge, so that its title bar and top-left corner stay on the screen.
QPoint placed_inside(const QRect& area, QSize outer);

// The platform window of a form: a fixed-size top-level widget that hands its
// events to the form object that owns it.
class rg_form_window : public QWidget {
    Q_OBJECT
  public:
    explicit rg_form_window(rg_form_base& form);

    // Asks for the keyboard until the window has it, also across a change of
    // its native window (a web view's OpenGL surface makes Qt replace it).
    void take_keyboard();

  protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // Tab and Shift+Tab follow the form's tab order where it has one, from
    // any widget inside one of its entries (a page's own widgets included).
    bool focusNextPrevChild(bool next) override;

  private:
    rg_form_base& form_;
    bool wants_keyboard_ = false;
};

// A fixed-size top-level window: constructing the object creates no platform
// window; create_window() makes it, centred on the primary screen (inside its
// available area), with no
// maximise box and no resizing, running attach_event_handlers, create_controls
// and on_created in that order.
class rg_form_base : public QObject {
    Q_OBJECT
  public:
    rg_form_base();
    ~rg_form_base() override;
    rg_form_base(const rg_form_base&) = delete;
    rg_form_base& operator=(const rg_form_base&) = delete;

    virtual int client_width() const = 0;
    virtual int client_height() const = 0;

    bool create_window();
    // Destroys the platform window without asking the form.
    void destroy_window();
    bool window_exists() const { return !window_.isNull(); }
    QWidget* window() const { return window_.data(); }

    void set_title(const QString& title);
    QString title() const { return title_; }

    // The order in which Tab goes through the window's controls, wrapping
    // around; a control that is hidden or disabled is passed over.
    void set_tab_order(std::initializer_list<QWidget*> controls);

  signals:
    // The platform window has been closed for good.
    void window_closed();

  protected:
    virtual void create_controls() = 0;
    virtual void attach_event_handlers() {}
    virtual void on_created() {}
    // A close request (close box, Alt+F4, Esc where the form allows it). The
    // default grants it.
    virtual bool on_close_requested() { return true; }
    // Whether Esc pressed while `focus` has the keyboard focus asks to close.
    virtual bool escape_requests_close(QWidget* focus) const;

  private:
    friend class rg_form_window;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void handle_close(QCloseEvent* event);

    QPointer<rg_form_window> window_;
    // A closed window goes at the next event-loop turn: it may be closing from
    // inside its own event handler.
    QPointer<rg_form_window> closing_window_;
    QString title_;
    QList<QPointer<QWidget>> tab_order_;
};
