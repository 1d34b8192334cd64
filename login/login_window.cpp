#include "login/login_window.h"

#include "portal/portal_session.h"
#include "portal/session_check.h"
#include "platform/origin.h"
#include "platform/ui/accessibility.h"
#include "platform/ui/browser_engine.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <optional>
#include <utility>

rg_DengLuChuangKou::rg_DengLuChuangKou(const QString& config_folder) : config_file(config_folder)
{
    set_title(QStringLiteral("登录"));
}

// The owner going away takes the window with it, without a capture.
rg_DengLuChuangKou::~rg_DengLuChuangKou()
{
    destroy_window();
}

void rg_DengLuChuangKou::open()
{
    if (!window_exists())
        create_window();
}

void rg_DengLuChuangKou::attach_event_handlers()
{
    buttons = new QButtonGroup(window());
    buttons->setExclusive(false);
    connect(buttons, &QButtonGroup::buttonClicked, this, &rg_DengLuChuangKou::on_button_clicked);
}

void rg_DengLuChuangKou::create_controls()
{
    struct button_row {
        QPointer<QPushButton> rg_DengLuChuangKou::*member;
        const char* name;
        const char* caption;
        // What a screen reader says and the tool tip shows, where the caption is a sign.
        const char* spoken;
        QRect geometry;
    };
    static const button_row rows[] = {
        {&rg_DengLuChuangKou::zoom_out_button, "zoom_out_button", "-", "缩小", {741, 590, 20, 20}},
        {&rg_DengLuChuangKou::zoom_in_button, "zoom_in_button", "+", "放大", {717, 590, 20, 20}},
        {&rg_DengLuChuangKou::quick_fill_button,
         "quick_fill_button",
         "快速填表",
         nullptr,
         {621, 590, 80, 20}},
    };
    for (const button_row& row : rows) {
        auto* button = new QPushButton(QString::fromUtf8(row.caption), window());
        button->setObjectName(QString::fromLatin1(row.name));
        button->setGeometry(row.geometry);
        if (row.spoken) {
            button->setAccessibleName(QString::fromUtf8(row.spoken));
            button->setToolTip(QString::fromUtf8(row.spoken));
        }
        press_on_return(button);
        button->show();
        buttons->addButton(button);
        this->*row.member = button;
    }
    browser_view = new rg_browser_view(window());
    browser_view->setObjectName(QStringLiteral("browser_view"));
    browser_view->setGeometry(9, 10, 752, 576);
    browser_view->show();
    // The page first, then the buttons under it: quick fill, then zoom out
    // and in, the pair in the order of their ids.
    set_tab_order({browser_view, quick_fill_button, zoom_out_button, zoom_in_button});
}

void rg_DengLuChuangKou::on_created()
{
    // The operator signs in inside the page: the keyboard starts there.
    browser_view->setFocus(Qt::OtherFocusReason);
    browser_view->set_zoom_factor(static_cast<float>(config_file.read_zoom_factor()));
    const QString portal_url = config_file.portal_base_url();
    opened_home_url_.clear();
    // Not a portal's address: nothing is loaded from it.
    if (!rg_PeiZhiWenJian2::is_portal_address(portal_url))
        return;
    opened_home_url_ = portal_url + QLatin1String(portal_home_path);
    browser_view->set_portal_ca_file(portal_url, config_file.ca_file_path());
    browser_view->load_portal_page(opened_home_url_);
}

void rg_DengLuChuangKou::on_button_clicked(QAbstractButton* button)
{
    if (button == zoom_out_button)
        step_zoom(-0.1);
    else if (button == zoom_in_button)
        step_zoom(0.1);
    else if (button == quick_fill_button)
        quick_fill();
}

void rg_DengLuChuangKou::step_zoom(double step)
{
    const double current = browser_view->zoom_factor();
    browser_view->set_zoom_factor(static_cast<float>(current + step));
    config_file.write_zoom_factor_later(static_cast<double>(browser_view->zoom_factor()));
}

void rg_DengLuChuangKou::quick_fill()
{
    const QString user_name = config_file.read_user_name();
    if (user_name.isEmpty() && !config_file.has_password())
        emit nothing_to_fill(config_file.config_path());
    fill_form_field(QStringLiteral("mobile"), user_name);
    // The keyring may first ask the operator (make or unlock it): the window
    // goes on meanwhile, and the password follows the answer. While an
    // earlier answer is still to come, the keyring is not asked again.
    const auto fill_password = [this](const QString& password) {
        fill_form_field(QStringLiteral("passwd"), password);
    };
    const auto stays_plain = [this] {
        if (!std::exchange(plain_password_told_, true))
            emit password_stays_plain(config_file.config_path());
    };
    if (config_file.read_password_later(
            this, fill_password, [this] { keyring_asked_ = false; }, !keyring_asked_, stays_plain))
        keyring_asked_ = true;
}

void rg_DengLuChuangKou::fill_form_field(const QString& id, const QString& value)
{
    if (!browser_view)
        return;
    // The stored values are for the portal only: on a page of any other
    // origin no script runs at all. The page may still change before the
    // script arrives, so the script checks the origin once more itself.
    const std::optional<rg_origin> portal = url_origin(config_file.portal_base_url());
    if (!portal || url_origin(browser_view->current_url()) != portal)
        return;
    browser_view->run_script(
        QStringLiteral("if (location.origin === ") + script_string_literal(portal->page_text()) +
        QStringLiteral(") document.getElementById(") + script_string_literal(id) +
        QStringLiteral(").value = ") + script_string_literal(value) + QStringLiteral(";"));
}

bool rg_DengLuChuangKou::on_close_requested()
{
    // What the program's own requests will need is the portal's cookie,
    // whichever page the operator left the window on. The engine's cookies
    // are those of the portal the window opened on, whatever PortalUrl says
    // by now: they are labelled with that origin, which the desk then holds
    // against PortalUrl.
    const rg_request_cookie cookie = browser_view && !opened_home_url_.isEmpty()
                                         ? browser_view->cookie_for(QUrl(opened_home_url_))
                                         : rg_request_cookie();
    rg_portal_session session;
    session.captured_cookie = cookie.text;
    session.captured_secure_cookie = cookie.secure_text;
    session.captured_user_agent = browser_view ? browser_view->user_agent() : QString();
    session.origin = url_origin_text(opened_home_url_);
    emit session_captured(session);
    return true;
}

bool rg_DengLuChuangKou::escape_requests_close(QWidget* focus) const
{
    return focus &&
           (focus == zoom_out_button || focus == zoom_in_button || focus == quick_fill_button);
}

QString script_string_literal(const QString& text)
{
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    // "[" literal "]"
    QString literal = QString::fromUtf8(array.mid(1, array.size() - 2));
    // JSON lets these two through, older script engines end a line at them;
    // '<' keeps "</script>" inert wherever the script text ends up.
    literal.replace(QChar(0x2028), QStringLiteral("\\u2028"))
        .replace(QChar(0x2029), QStringLiteral("\\u2029"))
        .replace(QLatin1Char('<'), QStringLiteral("\\u003c"));
    return literal;
}
