#pragma once

#include "config/config_file.h"
#include "portal/portal_session.h"
#include "platform/ui/form_base.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QUrl>

class rg_browser_view;

// DengLuChuangKou (登录窗口) is "login window".
// The window in which the operator signs in to the portal. Its platform
// window, and with it the browser view, exists only while it is open;
// closing it hands the browser's session over through session_captured.
class rg_DengLuChuangKou : public rg_form_base {
    Q_OBJECT
  public:
    // config_folder: where config.ini lives; empty means beside the executable.
    explicit rg_DengLuChuangKou(const QString& config_folder = {});
    ~rg_DengLuChuangKou() override;

    int client_width() const override { return 772; }
    int client_height() const override { return 612; }

    // Opens the window unless it is open already (then it is left alone).
    void open();

    // Sets the value of the input with this id in the page shown.
    void fill_form_field(const QString& id, const QString& value);
    void quick_fill();

  signals:
    // Closing the window took the browser's session: its cookies and user
    // agent, for the portal's origin.
    void session_captured(const rg_portal_session& session);
    // Quick fill found neither a mobile number nor a password in config.ini.
    void nothing_to_fill(const QString& config_path);
    // The plain password in config.ini could not be sealed: no keyring, or
    // its question dismissed. Once while the program runs.
    void password_stays_plain(const QString& config_path);

  protected:
    void create_controls() override;
    void attach_event_handlers() override;
    void on_created() override;
    bool on_close_requested() override;
    bool escape_requests_close(QWidget* focus) const override;

  private:
    void on_button_clicked(QAbstractButton* button);
    void step_zoom(double step);

    // Children of the platform window: they live while it is open.
    QPointer<QButtonGroup> buttons;
    QPointer<QPushButton> zoom_out_button;
    QPointer<QPushButton> zoom_in_button;
    QPointer<QPushButton> quick_fill_button;
    QPointer<rg_browser_view> browser_view;
    rg_PeiZhiWenJian2 config_file;
    // The portal's home page the window opened on; empty when PortalUrl was
    // no portal address then.
    QString opened_home_url_;
    // A quick fill's question to the keyring is still to be answered.
    bool keyring_asked_ = false;
    bool plain_password_told_ = false;
};

// A string literal of the page's script language holding `text` exactly; no
// character of it can end the literal.
QString script_string_literal(const QString& text);
