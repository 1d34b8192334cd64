#pragma once

#include <QAccessible>
#include <QString>
#include <QStringList>
#include <QWidget>

class QAbstractButton;

// The program's own accessible interfaces (a drop-down list named by what it
// chooses, the roles below); installed once, before the first is asked for.
void install_accessible_interfaces();

// The role a screen reader is told for `widget` (a window is a frame, a
// painted chart a chart), where Qt's own would say "filler". Set it before
// anything asks for the widget's accessible interface.
void set_accessible_role(QWidget* widget, QAccessible::Role role);

// Return and Enter press `button` while it has the keyboard focus, as Space
// does; Qt does so only for a dialog's buttons.
void press_on_return(QAbstractButton* button);

// Says a text to a screen reader without showing anything: an invisible
// notification of its parent window that is shown afresh with each text.
// The texts of one moment (a failure and its reason, the end and the
// summary) are said together, so that the later does not cut off the earlier.
class rg_announcer : public QWidget {
    Q_OBJECT
  public:
    explicit rg_announcer(QWidget* parent);
    // The announcer of `window`, made when first needed.
    static rg_announcer* of(QWidget* window);
    void announce(const QString& text);
    QString last_announcement() const { return accessibleName(); }

  protected:
    void paintEvent(QPaintEvent*) override {}

  private:
    void say_pending();
    QStringList pending_;
};
