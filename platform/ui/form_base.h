#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class rg_form_base;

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

  private:
    rg_form_base& form_;
    bool wants_keyboard_ = false;
};

// A fixed-size top-level window: constructing the object creates no platform
// window; create_window() makes it, centred on the primary screen, with no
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
};
