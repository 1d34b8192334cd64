#pragma once

#include "login/login_window.h"
#include "login/session_check.h"
#include "platform/ui/controls.h"
#include "platform/ui/form_base.h"
#include "platform/http_client.h"
#include "platform/request_thread.h"
#include "search/period_export.h"
#include "search/run_journal.h"
#include "search/search_run.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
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

    QStringList period_list;
    rg_DengLuChuangKou login_window;
    rg_http_client portal_client;
    QStringList request_header_lines;

    // Asks the operator where to export the periods and calls back with the
    // chosen file, or not at all. Tests answer it themselves.
    std::function<void(std::function<void(const QString&)> chosen)> choose_export_file;
    std::function<void(std::function<void(const QString&)> chosen)> choose_workbook_file;
    // Tells the desktop how a run ended while the operator looked elsewhere.
    std::function<void(const QString& title, const QString& body)> tell_desktop;

    void refresh_request_headers();
    void run_search();
    // Ends the run under way at once.
    void stop_search();
    // Asks the portal who is signed in; the login state shows when the
    // answer arrives, after every request asked for before it. `then`
    // follows with what the check found.
    void check_session(std::function<void(const rg_session_answer&)> then = {});
    bool session_check_pending() const { return session_checks_pending_ > 0; }
    // Every period of every run since the start or the last "清空".
    const QList<rg_period_outcome>& search_outcomes() const { return search_outcomes_; }
    // "导出 CSV…" in the log box's menu.
    void export_search_outcomes();
    // Writes every period of the runs since the start or the last "清空" into
    // the file, as the journal holds them, once the journal has answered.
    void write_search_outcomes(const QString& path);
    // "导出 Excel…": the same runs as a workbook.
    void export_workbook();
    void write_workbook_file(const QString& path);

  protected:
    void create_controls() override;
    void attach_event_handlers() override;
    void on_created() override;

  private:
    void on_button_clicked(QAbstractButton* button);
    // The portal's address from config.ini; hands its CaFile to portal_client.
    QString portal_base_url();
    static rg_request_cookie portal_cookie();
    // What a run asks the portal with; none when PortalUrl is no portal
    // address (said once in the log).
    std::optional<rg_run_request> portal_run_request();
    void connect_search_run();
    // The urgency hint and a desktop notice, while the window is not the active one.
    void call_attention(const QString& title, const QString& body);
    void open_journal();
    void record_run_start(const rg_search_inputs& in, const QString& nd);
    void on_run_ended(bool stopped, const rg_run_tally& tally);
    void retry_failed_periods();
    void go_on_with_last_run();
    void open_history();
    void update_menu_actions();
    bool portal_address_refused(const QString& url);
    void ask_for_save_file(const QString& caption, const QString& suffix, const QString& filter,
                           std::function<void(const QString&)> chosen);
    void read_exported_runs(std::function<void(const QList<rg_journal_run_periods>&)> done);
    void on_search_state(rg_search_state state);
    void on_session_captured();
    void show_login_state(const QString& user_name);
    void append_log_line(const QString& line);

    QString config_folder_;
    QPointer<QButtonGroup> button_events_;
    QPointer<QAction> export_action_;
    QPointer<QAction> retry_action_;
    QPointer<QAction> go_on_action_;
    QPointer<QAction> history_action_;
    QPointer<QWidget> history_window_;
    bool signed_in_ = false;
    // The run being journalled: its id, or the ticket that stands for it.
    std::unique_ptr<rg_run_journal> journal_;
    qint64 journal_run_ = 0;
    // A run left unfinished by an earlier process, held for this one.
    std::optional<rg_journal_run> unfinished_;
    QList<rg_journal_period> unfinished_periods_;
    bool journal_failure_told_ = false;
    // The runs "导出 CSV…" and "导出 Excel…" take: since the start or the last "清空".
    QList<qint64> exported_runs_;
    QString ca_file_;
    QString refused_portal_url_;
    QList<rg_transfer_failure> check_reasons_told_;
    // Every portal request goes through here: portal_client runs requests on
    // this thread only.
    rg_request_thread portal_requests_{portal_client};
    QList<rg_period_outcome> search_outcomes_;
    int session_checks_pending_ = 0;

  public:
    // The run: it goes before the request thread it posts to. Tests shorten
    // its pause.
    rg_search_run search_run{portal_requests_};
};
