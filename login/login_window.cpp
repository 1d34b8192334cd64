#include "login/login_window.h"

#include "login/portal_session.h"
#include "login/session_check.h"
#include "platform/ui/browser_engine.h"

#include <QJsonArray>
#include <QJsonDocument>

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
        QRect geometry;
    };
    static const button_row rows[] = {
        {&rg_DengLuChuangKou::zoom_out_button, "zoom_out_button", "-", {741, 590, 20, 20}},
        {&rg_DengLuChuangKou::zoom_in_button, "zoom_in_button", "+", {717, 590, 20, 20}},
        {&rg_DengLuChuangKou::quick_fill_button,
         "quick_fill_button",
         "快速填表",
         {621, 590, 80, 20}},
    };
    for (const button_row& row : rows) {
        auto* button = new QPushButton(QString::fromUtf8(row.caption), window());
        button->setObjectName(QString::fromLatin1(row.name));
        button->setGeometry(row.geometry);
        button->show();
        buttons->addButton(button);
        this->*row.member = button;
    }
    browser_view = new rg_browser_view(window());
    browser_view->setObjectName(QStringLiteral("browser_view"));
    browser_view->setGeometry(9, 10, 752, 576);
    browser_view->show();
}

void rg_DengLuChuangKou::on_created()
{
    browser_view->set_zoom_factor(static_cast<float>(config_file.read_zoom_factor()));
    const QString portal_url = config_file.portal_base_url();
    browser_view->set_portal_ca_file(portal_url, config_file.ca_file_path());
    browser_view->load_url(portal_url + QLatin1String(portal_home_path));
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
    config_file.write_zoom_factor(static_cast<double>(browser_view->zoom_factor()));
}

void rg_DengLuChuangKou::quick_fill()
{
    fill_form_field(QStringLiteral("mobile"), config_file.read_user_name());
    fill_form_field(QStringLiteral("passwd"), config_file.read_password());
}

void rg_DengLuChuangKou::fill_form_field(const QString& id, const QString& value)
{
    if (!browser_view)
        return;
    browser_view->run_script(QStringLiteral("document.getElementById(") +
                             script_string_literal(id) + QStringLiteral(").value = ") +
                             script_string_literal(value) + QStringLiteral(";"));
}

bool rg_DengLuChuangKou::on_close_requested()
{
    rg_portal_session& session = rg_portal_session::instance();
    session.captured_cookie = browser_view ? browser_view->cookie_text() : QString();
    session.captured_user_agent = browser_view ? browser_view->user_agent() : QString();
    session.session_captured = true;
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
