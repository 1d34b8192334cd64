#pragma once

#include "login/login_window.h"
#include "platform/ui/controls.h"
#include "platform/ui/form_base.h"
#include "platform/event_wait.h"
#include "platform/http_client.h"
#include "platform/request_thread.h"
#include "search/search_run.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QList>
#include <QStringList>

#include <cstdint>
#include <functional>

class rg_my_main_window : public rg_form_base, private rg_search_host {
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

    QStringList period_list;
    rg_DengLuChuangKou login_window;
    rg_http_client portal_client;
    QStringList request_header_lines;
    std::int32_t order_total = 0;

    // The pause after each order-count query; tests shorten it.
    int search_pause_ms = ::search_pause_ms;
    // Asks the operator where to export the periods and calls back with the
    // chosen file, or not at all. It must not wait for the answer in an event
    // loop of its own: a run under way would wait with it. Tests answer it
    // themselves.
    std::function<void(std::function<void(const QString&)> chosen)> choose_export_file;

    void refresh_request_headers();
    void run_search();
    // Ends the run under way after its query in flight.
    void stop_search();
    // Asks the portal who is signed in; the login state shows when the
    // answer arrives, after every request asked for before it.
    void check_session();
    bool search_running() const { return search_running_; }
    bool session_check_pending() const { return session_checks_pending_ > 0; }
    // Every period of every run since the start or the last "清空".
    const QList<rg_period_outcome>& search_outcomes() const { return search_outcomes_; }
    // "导出 CSV…" in the log box's menu.
    void export_search_outcomes();
    // Writes every period recorded so far into the file.
    void write_search_outcomes(const QString& path);

  protected:
    void create_controls() override;
    void attach_event_handlers() override;
    void on_created() override;
    void on_focus_received() override;

  private:
    void on_button_clicked(QAbstractButton* button);
    // The portal's address from config.ini; hands its CaFile to portal_client.
    QString portal_base_url();
    static rg_request_cookie portal_cookie();

    // rg_search_host
    rg_search_inputs read_search_inputs() override;
    QStringList& search_period_list() override { return period_list; }
    std::int32_t& search_order_total() override { return order_total; }
    void show_period_count(const QString& text) override;
    void show_progress_count(const QString& text) override;
    void show_progress(const QString& text) override;
    void show_order_total(const QString& text) override;
    void set_progress_range(int maximum) override;
    void set_progress_position(int position) override;
    void show_search_running(bool running) override;
    void show_time_left(const QString& text) override;
    void append_log_line(const QString& line) override;
    QElapsedTimer& search_last_answer() override { return last_answer_; }
    std::optional<rg_answered_period> query_order_count(const QString& period_text,
                                                        const QString& body) override;
    void period_ended(const rg_period_outcome& outcome) override;
    bool wait_between_queries(int milliseconds) override;
    bool stop_requested() override { return stop_requested_; }

    void show_login_state(const QString& user_name);

    QString config_folder_;
    QPointer<QButtonGroup> button_events_;
    QPointer<QAction> export_action_;
    // Every portal request goes through here: portal_client runs requests on
    // this thread only.
    rg_request_thread portal_requests_{portal_client};
    QString run_portal_url_;
    bool search_running_ = false;
    // A period of the running run was answered with a page instead of JSON.
    bool run_saw_page_ = false;
    bool stop_requested_ = false;
    rg_event_wait::until* search_pause_ = nullptr;
    QElapsedTimer last_answer_;
    QList<rg_period_outcome> search_outcomes_;
    int session_checks_pending_ = 0;
};
