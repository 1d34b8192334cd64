#pragma once

#include "login/login_window.h"
#include "platform/ui/controls.h"
#include "platform/ui/form_base.h"
#include "search/search_desk.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QList>
#include <QStringList>

#include <functional>

class rg_my_main_window : public rg_form_base {
    Q_OBJECT
  public:
    // config_folder: where config.ini lives; empty means beside the executable.
    explicit rg_my_main_window(const QString& config_folder = {});
    ~rg_my_main_window() override;

    int client_width() const override { return 975; }
    int client_height() const override { return 504; }

    // The controls, in creation order; each widget's objectName is its member name.
    QPointer<QPushButton> clear_button;
    QPointer<rg_group_box> login_group;
    QPointer<QPushButton> login_button;
    QPointer<rg_group_box> date_group;
    QPointer<rg_label> start_time_label;
    QPointer<rg_label> range_dash_label;
    QPointer<QPushButton> search_button;
    QPointer<rg_drop_down_list> start_year_list;
    QPointer<rg_drop_down_list> start_month_list;
    QPointer<rg_label> start_unit_label;
    QPointer<rg_label> end_unit_label;
    QPointer<rg_drop_down_list> end_month_list;
    QPointer<rg_drop_down_list> end_year_list;
    QPointer<QPushButton> test_button;
    QPointer<rg_label> period_label;
    QPointer<rg_drop_down_list> period_days_list;
    QPointer<QCheckBox> show_all_check;
    QPointer<rg_group_box> stats_group;
    QPointer<rg_label> total_label;
    QPointer<rg_label> order_count_label;
    QPointer<rg_label> progress_label;
    QPointer<QProgressBar> progress_bar;
    QPointer<rg_label> progress_count_label;
    QPointer<rg_group_box> log_group;
    QPointer<rg_log_box> log_box;

    rg_DengLuChuangKou login_window;
    // The session, the run and the journal; the window shows what it says.
    rg_search_desk desk;

    // Asks the operator where to export the periods and calls back with the
    // chosen file, or not at all. Tests answer it themselves.
    std::function<void(std::function<void(const QString&)> chosen)> choose_export_file;
    std::function<void(std::function<void(const QString&)> chosen)> choose_workbook_file;
    // Tells the desktop how a run ended while the operator looked elsewhere.
    std::function<void(const QString& title, const QString& body)> tell_desktop;

    // "一键检索": a run over the lists' choice.
    void run_search();
    // Ends the run under way at once.
    void stop_search();
    // "导出 CSV…" and "导出 Excel…" in the log box's menu.
    void export_search_outcomes();
    void export_workbook();

  protected:
    void create_controls() override;
    void attach_event_handlers() override;
    void on_created() override;

  private:
    void on_button_clicked(QAbstractButton* button);
    void connect_search_run();
    // The urgency hint and a desktop notice, while the window is not the active one.
    void call_attention(const QString& title, const QString& body);
    void retry_failed_periods();
    void go_on_with_last_run();
    void open_history();
    void update_menu_actions();
    void ask_for_save_file(const QString& caption, const QString& suffix, const QString& filter,
                           std::function<void(const QString&)> chosen);
    void on_search_state(rg_search_state state);
    void show_login_state(const QString& user_name);
    void append_log_line(const QString& line);

    QPointer<QButtonGroup> button_events_;
    QPointer<QAction> export_action_;
    QPointer<QAction> retry_action_;
    QPointer<QAction> go_on_action_;
    QPointer<QAction> history_action_;
    QPointer<QWidget> history_window_;
    // When a click last started a run.
    QElapsedTimer run_clicked_;
    // The run's state as last shown: the end of a wait is said.
    rg_search_state shown_state_ = rg_search_state::idle;
};
