#include "app/main_window.h"

#include "app/history_window.h"
#include "app/main_window_access.h"
#include "app/save_dialog.h"
#include "platform/desktop_notice.h"
#include "platform/ui/notice_image.h"

#include "portal/periods.h"
#include "search/tallies.h"

#include <QApplication>
#include <QDir>
#include <QFontMetrics>

#include <limits>

#include <memory>
#include <type_traits>
#include <variant>

namespace {

enum parent_code { W, L, D, S, G };
using M = rg_my_main_window;
using member =
    std::variant<QPointer<QPushButton> M::*, QPointer<rg_group_box> M::*, QPointer<rg_label> M::*,
                 QPointer<rg_drop_down_list> M::*, QPointer<QCheckBox> M::*,
                 QPointer<QProgressBar> M::*, QPointer<rg_log_box> M::*>;
enum label_style { plain, multi_line, right_aligned };

struct control_row {
    int id;
    member control;
    const char* name;
    parent_code parent;
    const char16_t* text;
    int x, y, w, h;
    int initial_index;
    label_style style;
};

constexpr auto year_items = list_items<year_choice>();
constexpr auto month_items = list_items<month_choice>();
constexpr auto period_items = list_items<period_days_choice>();

#define CONTROL(name) &M::name, #name
// clang-format off
const control_row control_table[] = {
    {101, CONTROL(clear_button),         W, u"清空",          53, 171,  40,  18, 0, plain},
    {102, CONTROL(login_group),          W, u"未登录",          7,  14, 150, 152, 0, plain},
    {103, CONTROL(login_button),         L, u"登录",          30,  48,  88,  40, 0, plain},
    {104, CONTROL(date_group),           W, u"",            164,  14, 369, 151, 0, plain},
    {105, CONTROL(start_time_label),     D, u"发起时间：",     17,  32,  64,  24, 0, plain},
    {106, CONTROL(range_dash_label),     D, u"-",           199,  32,  16,  24, 0, plain},
    {107, CONTROL(search_button),        D, u"一键检索",      217,  85, 120,  48, 0, plain},
    {108, CONTROL(start_year_list),      D, year_items.data(),    97,  24,  64,  24, 0, plain},
    {109, CONTROL(start_month_list),     D, month_items.data(),   97,  48,  64,  24, 0, plain},
    {110, CONTROL(start_unit_label),     D, u"年\r\n\r\n月",  169,  28,  24,  44, 0, multi_line},
    {111, CONTROL(end_unit_label),       D, u"年\r\n\r\n月",  293,  28,  24,  44, 0, multi_line},
    {112, CONTROL(end_month_list),       D, month_items.data(),  221,  48,  64,  24, 0, plain},
    {113, CONTROL(end_year_list),        D, year_items.data(),   221,  24,  64,  24, 5, plain},
    {114, CONTROL(test_button),          D, u"测试",          17, 112,  80,  24, 0, plain},
    {115, CONTROL(period_label),         D, u"天数/周期：",    17,  74,  72,  32, 0, plain},
    {116, CONTROL(period_days_list),     D, period_items.data(),  97,  80,  64,  24, 3, plain},
    {117, CONTROL(show_all_check),       D, u"显示所有",      105, 112,  72,  24, 0, plain},
    {118, CONTROL(stats_group),          W, u"统计",         541,  14, 424, 152, 0, plain},
    {119, CONTROL(total_label),          S, u"总数据：-",      16,  24,  80,  24, 0, plain},
    {120, CONTROL(order_count_label),    S, u"工单数：0",      16,  56,  80,  24, 0, plain},
    {121, CONTROL(progress_label),       S, u"总进度：",       24,  96, 304,  24, 0, plain},
    {122, CONTROL(progress_bar),         S, u"",             18, 128, 392,   8, 0, plain},
    {123, CONTROL(progress_count_label), S, u"- / -",       336,  96,  72,  24, 0, right_aligned},
    {125, CONTROL(log_group),            W, u"日志",          13, 174, 952, 312, 0, plain},
    {126, CONTROL(log_box),              G, u"",              8,  16, 936, 288, 0, plain},
};
// clang-format on
#undef CONTROL

// Each kind of control takes its row in its own way.
void set_up(QPushButton* b, const control_row& row)
{
    b->setText(QString::fromUtf16(row.text));
    b->setFocusPolicy(Qt::StrongFocus);
    b->setAutoDefault(false);
}
void set_up(rg_group_box* g, const control_row& row)
{
    g->set_caption(QString::fromUtf16(row.text));
}
void set_up(rg_label* l, const control_row& row)
{
    l->set_multi_line(row.style == multi_line);
    l->set_right_aligned(row.style == right_aligned);
    l->set_label_text(QString::fromUtf16(row.text));
}
void set_up(rg_drop_down_list* list, const control_row& row)
{
    list->load_item_list(QString::fromUtf16(row.text));
    list->setCurrentIndex(row.initial_index);
}
void set_up(QCheckBox* c, const control_row& row)
{
    c->setText(QString::fromUtf16(row.text));
    c->setFocusPolicy(Qt::StrongFocus);
}
void set_up(QProgressBar* p, const control_row&)
{
    p->setRange(0, 100);
    p->setValue(0);
    p->setTextVisible(false);
    p->setAlignment(Qt::AlignCenter);
}

void set_up(rg_log_box*, const control_row&) {}

// The bar shows the time left as its text: it takes the room of that text in
// its group, centred on its own line, so that no text is cut.
QRect progress_bar_rect(const QProgressBar* bar, const control_row& row)
{
    const int h = qMax(row.h, bar->fontMetrics().height() + 2);
    return QRect(row.x, row.y + row.h / 2 - h / 2, row.w, h);
}

// A text with every digit replaced by `digit`: written with a font's widest
// digit, a number text is as wide as any other of as many digits.
QString with_digit(QString text, QChar digit)
{
    for (QChar& c : text) {
        if (c.isDigit())
            c = digit;
    }
    return text;
}

QStringList with_each_digit(const QStringList& texts)
{
    QStringList all;
    for (const QString& text : texts) {
        for (char16_t digit = u'0'; digit <= u'9'; ++digit)
            all << with_digit(text, QChar(digit));
    }
    return all;
}

// The most periods one run can have: the widest range the lists offer, cut
// into the shortest periods.
qsizetype most_periods()
{
    return build_period_list(year_choice.first, month_choice.first, year_choice.last,
                             month_choice.last, period_days_choice.first)
        .size();
}

// A label whose rectangle cannot hold the widest text it can be given takes
// the room its group box has, so that no reading is ever cut.
void make_room(rg_label* label, const QStringList& texts)
{
    const QFontMetrics metrics(label->font());
    int widest = 0;
    for (const QString& text : texts)
        widest = qMax(
            widest, qMax(metrics.horizontalAdvance(text), metrics.boundingRect(text).right() + 1));
    if (widest <= label->width())
        return;
    const int room = label->parentWidget()->width();
    QRect place = label->geometry();
    // The same margin on the far side as on the near one.
    if (label->alignment() & Qt::AlignRight)
        place.setLeft(room - place.right() - 1);
    else
        place.setRight(room - place.left() - 1);
    label->setGeometry(place);
}

// The portal's user name as the login group's caption, cut to its first 256
// characters: a page can hand over megabytes, and every repaint of the
// caption would lay them all out.
QString user_name_caption(const QString& name)
{
    constexpr qsizetype longest = 256;
    if (name.size() <= longest)
        return name;
    qsizetype keep = longest;
    if (name[keep - 1].isHighSurrogate())
        --keep;
    return name.left(keep) + QChar(0x2026);
}

} // namespace

rg_my_main_window::rg_my_main_window(const QString& config_folder)
    : login_window(config_folder), desk(config_folder)
{
    set_title(QStringLiteral("Vexmira V2.21"));
    // The program ends with the main window: a request under way is
    // abandoned, nothing more reaches the portal, and the login window goes
    // with it, capturing nothing.
    connect(this, &rg_form_base::window_closed, this, [this] {
        desk.close();
        login_window.destroy_window();
    });
    choose_export_file = [this](std::function<void(const QString&)> chosen) {
        ask_for_save_file(QStringLiteral("导出 CSV"), QStringLiteral("csv"),
                          QStringLiteral("CSV (*.csv)"), std::move(chosen));
    };
    auto* notice = new rg_desktop_notice(this);
    // Choosing the notice brings the main window up.
    connect(notice, &rg_desktop_notice::activated, this, [this] {
        if (!window_exists())
            return;
        if (window()->isMinimized())
            window()->showNormal();
        window()->raise();
        window()->activateWindow();
    });
    // The picture is made for the first notice, not at start.
    tell_desktop = [notice, pictured = false](const QString& title, const QString& body) mutable {
        if (!std::exchange(pictured, true))
            notice->set_image(notice_image(QApplication::windowIcon().pixmap(64).toImage()));
        notice->notify(title, body);
    };
    choose_workbook_file = [this](std::function<void(const QString&)> chosen) {
        ask_for_save_file(QStringLiteral("导出 Excel"), QStringLiteral("xlsx"),
                          QStringLiteral("Excel (*.xlsx)"), std::move(chosen));
    };
    connect(&login_window, &rg_DengLuChuangKou::nothing_to_fill, this,
            [this](const QString& config_path) {
                append_log_line(
                    QStringLiteral("> 快速填表：没有可填的手机号和密码。请在 %1 的 [用户配置] "
                                   "中写入 user=手机号 和 Password=密码")
                        .arg(QDir::toNativeSeparators(config_path)));
            });
    connect(&login_window, &rg_DengLuChuangKou::password_stays_plain, this,
            [this](const QString& config_path) {
                append_log_line(
                    QStringLiteral("> 快速填表：密码未能加密，仍以明文保存在 %1（桌面密钥环不可用，"
                                   "或其询问被取消）")
                        .arg(QDir::toNativeSeparators(config_path)));
            });
    // Each capture is handed over at once and checked once, whatever the
    // window system does with the focus meanwhile.
    connect(&login_window, &rg_DengLuChuangKou::session_captured, &desk,
            &rg_search_desk::take_session);
    // Where no window manager hands the keyboard back (a bare X server, some
    // desktops), the main window takes it itself when the login window goes.
    connect(&login_window, &rg_form_base::window_closed, this, [this] {
        if (window_exists())
            window()->activateWindow();
    });
    connect(&desk, &rg_search_desk::log_line, this, &rg_my_main_window::append_log_line);
    connect(&desk, &rg_search_desk::login_state_changed, this,
            &rg_my_main_window::show_login_state);
    connect(&desk, &rg_search_desk::actions_changed, this, &rg_my_main_window::update_menu_actions);
    connect(&desk, &rg_search_desk::attention_wanted, this, &rg_my_main_window::call_attention);
    connect_search_run();
}

rg_my_main_window::~rg_my_main_window() = default;

void rg_my_main_window::attach_event_handlers()
{
    // The buttons join this group as they are created.
    button_events_ = new QButtonGroup(window());
    button_events_->setExclusive(false);
    connect(button_events_, &QButtonGroup::buttonClicked, this,
            [this](QAbstractButton* button) { on_button_clicked(button); });
}

void rg_my_main_window::create_controls()
{
    QWidget* parents[5] = {window(), nullptr, nullptr, nullptr, nullptr};
    for (const control_row& row : control_table) {
        QWidget* widget = std::visit(
            [&](auto ptr) -> QWidget* {
                auto& slot = this->*ptr;
                using control = std::remove_pointer_t<decltype(slot.data())>;
                auto* c = new control(parents[row.parent]);
                c->setObjectName(QString::fromLatin1(row.name));
                set_up(c, row);
                slot = c;
                return c;
            },
            row.control);
        if (auto* group = qobject_cast<rg_group_box*>(widget))
            parents[row.id == 102 ? L : row.id == 104 ? D : row.id == 118 ? S : G] = group;
        // A drop-down list asks for 24 pixels; its closed height is the
        // platform's, but no more than those 24, where the month list stands
        // right under the year list.
        if (auto* bar = qobject_cast<QProgressBar*>(widget)) {
            bar->setGeometry(progress_bar_rect(bar, row));
        } else {
            const int h =
                qobject_cast<QComboBox*>(widget) ? qMin(widget->sizeHint().height(), row.h) : row.h;
            widget->setGeometry(row.x, row.y, row.w, h);
        }
        widget->setVisible(widget != test_button.data());
        if (auto* button = qobject_cast<QPushButton*>(widget))
            button_events_->addButton(button, row.id);
    }
    // The clear button sits on the log group's top edge, so it must stay above it.
    clear_button->raise();

    export_action_ = new QAction(with_mnemonic(QStringLiteral("导出 CSV…"), u'S'), log_box);
    export_action_->setObjectName(QStringLiteral("export_action"));
    connect(export_action_, &QAction::triggered, this, [this] { export_search_outcomes(); });
    log_box->add_menu_action(export_action_);
    const auto add_action = [this](const char* name, const QString& text, auto handler) {
        auto* action = new QAction(text, log_box);
        action->setObjectName(QString::fromLatin1(name));
        connect(action, &QAction::triggered, this, handler);
        log_box->add_menu_action(action);
        return action;
    };
    add_action("export_workbook_action", with_mnemonic(QStringLiteral("导出 Excel…"), u'E'),
               [this] { export_workbook(); });
    retry_action_ =
        add_action("retry_action", with_mnemonic(QStringLiteral("重试失败的周期"), u'R'),
                   [this] { retry_failed_periods(); });
    go_on_action_ = add_action("go_on_action", with_mnemonic(QStringLiteral("继续上次检索"), u'G'),
                               [this] { go_on_with_last_run(); });
    history_action_ = add_action("history_action", with_mnemonic(QStringLiteral("检索记录…"), u'H'),
                                 [this] { open_history(); });
    update_menu_actions();

    const qsizetype periods = most_periods();
    const QString longest_period = make_period_text(year_choice.last, 12, 28, 31);
    make_room(total_label, with_each_digit({period_count_text(periods)}));
    make_room(order_count_label,
              with_each_digit({order_total_text(std::numeric_limits<std::int32_t>::min()),
                               order_total_text(std::numeric_limits<std::int32_t>::max())}));
    make_room(progress_label, with_each_digit({progress_text(longest_period), search_end_text(),
                                               search_stopped_text()}));
    make_room(progress_count_label, with_each_digit({progress_count_text(periods - 1, periods)}));
    make_accessible(*this);
}

void rg_my_main_window::on_created()
{
    login_button->setFocus(Qt::OtherFocusReason);
    search_button->setEnabled(false);
    desk.tell_admin_config();
    desk.open_journal();
}

void rg_my_main_window::call_attention(const QString& title, const QString& body)
{
    // An operator who looks elsewhere hears of it.
    if (!window_exists() || window()->isActiveWindow())
        return;
    QApplication::alert(window(), 0);
    if (tell_desktop)
        tell_desktop(title, body);
}

void rg_my_main_window::update_menu_actions()
{
    if (retry_action_)
        retry_action_->setEnabled(desk.can_retry());
    if (go_on_action_) {
        go_on_action_->setEnabled(desk.can_go_on());
        go_on_action_->setText(with_mnemonic(desk.go_on_text(), u'G'));
    }
}

void rg_my_main_window::open_history()
{
    if (!desk.has_journal() || !window_exists())
        return;
    if (history_window_) {
        history_window_->raise();
        history_window_->activateWindow();
        return;
    }
    auto* history = new rg_history_window(desk);
    history->setAttribute(Qt::WA_DeleteOnClose);
    connect(this, &rg_form_base::window_closed, history, &QWidget::close);
    history_window_ = history;
    history->show();
}

void rg_my_main_window::connect_search_run()
{
    connect(&desk, &rg_search_desk::state_changed, this, &rg_my_main_window::on_search_state);
    connect(&desk, &rg_search_desk::period_count_shown, this,
            [this](const QString& text) { total_label->set_label_text(text); });
    connect(&desk, &rg_search_desk::progress_count_shown, this, [this](const QString& text) {
        progress_count_label->set_label_text(text);
        describe_progress(*this);
    });
    connect(&desk, &rg_search_desk::progress_shown, this, [this](const QString& text) {
        progress_label->set_label_text(text);
        // A wait and the end are said; a period's start is not, its count line is.
        if (text == waiting_for_sign_in_text() || text == waiting_for_portal_text() ||
            text == search_end_text() || text == search_stopped_text())
            announce(*this, text);
    });
    connect(&desk, &rg_search_desk::order_total_shown, this,
            [this](const QString& text) { order_count_label->set_label_text(text); });
    connect(&desk, &rg_search_desk::time_left_shown, this, [this](const QString& text) {
        progress_bar->setFormat(text);
        progress_bar->setTextVisible(!text.isEmpty());
        describe_progress(*this);
    });
    // A range of 0 to 0 would show Qt's busy animation instead of an empty bar.
    connect(&desk, &rg_search_desk::progress_range_set, this,
            [this](int maximum) { progress_bar->setRange(0, qMax(maximum, 1)); });
    connect(&desk, &rg_search_desk::progress_position_set, this,
            [this](int position) { progress_bar->setValue(position); });
}

void rg_my_main_window::on_search_state(rg_search_state state)
{
    if (!window_exists())
        return;
    update_menu_actions();
    const auto waiting = [](rg_search_state s) {
        return s == rg_search_state::waiting_for_sign_in ||
               s == rg_search_state::waiting_for_portal;
    };
    if (waiting(std::exchange(shown_state_, state)) && !waiting(state) &&
        state != rg_search_state::idle)
        announce(*this, QStringLiteral("> 检索继续"));
    const bool idle = state == rg_search_state::idle;
    search_button->setText(idle ? QStringLiteral("一键检索") : QStringLiteral("停止检索"));
    // A stop always; a start where the desk can make one.
    search_button->setEnabled(!idle || desk.can_start());
}

void rg_my_main_window::on_button_clicked(QAbstractButton* button)
{
    if (button == clear_button.data()) {
        log_box->clear();
        desk.clear_exports();
    } else if (button == search_button.data() && desk.running()) {
        // The second click of a double click on "一键检索" is not a stop.
        if (!run_clicked_.isValid() ||
            run_clicked_.elapsed() >= QApplication::doubleClickInterval())
            stop_search();
    } else if (button == search_button.data() || button == test_button.data()) {
        run_search();
        if (desk.running())
            run_clicked_.start();
    } else if (button == login_button.data()) {
        desk.portal_address_read();
        login_window.open();
    }
}

void rg_my_main_window::show_login_state(const QString& user_name)
{
    if (!window_exists())
        return;
    // While a run is under way the search button is its stop button; the run
    // gives it back when it ends.
    const bool running = desk.running();
    update_menu_actions();
    const QString was = login_group->caption();
    if (!user_name.isEmpty()) {
        login_group->set_caption(user_name_caption(user_name));
        if (!running)
            search_button->setEnabled(true);
        login_button->setText(QStringLiteral("已登录"));
    } else {
        login_group->set_caption(QStringLiteral("未登录"));
        login_button->setText(QStringLiteral("登录"));
        if (!running)
            search_button->setEnabled(false);
    }
    if (login_group->caption() != was)
        announce(*this, user_name.isEmpty() ? login_group->caption()
                                            : QStringLiteral("已登录：") + login_group->caption());
}

void rg_my_main_window::run_search()
{
    // A second start inside a running run (the hidden test button starts
    // runs too) is refused: two runs never walk one period list.
    if (desk.running() || !window_exists())
        return;
    const rg_search_inputs in{year_choice.number_at(start_year_list->currentIndex()),
                              month_choice.number_at(start_month_list->currentIndex()),
                              year_choice.number_at(end_year_list->currentIndex()),
                              month_choice.number_at(end_month_list->currentIndex()),
                              period_days_choice.number_at(period_days_list->currentIndex()),
                              show_all_check->isChecked()};
    desk.start_run(in);
}

void rg_my_main_window::stop_search()
{
    desk.stop_run();
}

void rg_my_main_window::retry_failed_periods()
{
    desk.retry_failed();
}

void rg_my_main_window::go_on_with_last_run()
{
    desk.go_on_with_unfinished(show_all_check->isChecked());
}

void rg_my_main_window::ask_for_save_file(const QString& caption, const QString& suffix,
                                          const QString& filter,
                                          std::function<void(const QString&)> chosen)
{
    // The run goes on behind it.
    open_save_dialog(window(), caption, QStringLiteral("检索结果.") + suffix, filter,
                     std::move(chosen));
}

void rg_my_main_window::export_search_outcomes()
{
    if (choose_export_file && window_exists())
        choose_export_file([this](const QString& path) { desk.write_csv(path); });
}

void rg_my_main_window::export_workbook()
{
    if (choose_workbook_file && window_exists())
        choose_workbook_file([this](const QString& path) { desk.write_workbook(path); });
}

void rg_my_main_window::append_log_line(const QString& line)
{
    if (log_box)
        log_box->append_line(line);
    announce(*this, line);
}
