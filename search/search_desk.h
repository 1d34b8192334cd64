#pragma once

#include "platform/http_client.h"
#include "platform/request_thread.h"
#include "portal/portal_session.h"
#include "portal/session_check.h"
#include "journal/period_export.h"
#include "journal/run_journal.h"
#include "search/search_run.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// The one owner of what a search works with: the portal session and the
// origin it belongs to, the session check and the login state it gives, the
// run, the journal of runs and every request built from config.ini. The
// windows show what it says through its signals and ask it through its
// calls; they keep no copy of any of it. QtCore only.
class rg_search_desk : public QObject {
    Q_OBJECT
  public:
    // config_folder: where config.ini lives; empty means beside the executable.
    explicit rg_search_desk(const QString& config_folder = {}, QObject* parent = nullptr);
    // Nothing more reaches the portal; what the journal was given is written.
    ~rg_search_desk() override;

    // The session check's limit; tests on a slow machine lengthen it.
    int check_timeout_ms = session_check_timeout_ms;

    // Once, when the window shows: an administrator's config.ini that is
    // there but gives nothing (unreadable, or without "程序配置") is named in
    // the log, with the portal address used instead.
    void tell_admin_config();
    // Opens runs.db and looks for a run an earlier process left unfinished.
    // Once, when the window shows.
    void open_journal();
    bool has_journal() const { return journal_ != nullptr; }
    // The journal as it stands when asked: the runs, latest first, a stretch
    // of them, and one run with its periods. No answer without a journal.
    void read_runs(std::function<void(const QList<rg_journal_run>&)> answer);
    void read_run(qint64 run_id, rg_run_journal::run_answer answer);
    void read_runs_page(qint64 older_than, qsizetype limit,
                        std::function<void(const rg_journal_runs_page&)> answer);
    // Every run's id, the latest first.
    void read_run_ids(std::function<void(const QList<qint64>&)> answer);
    // Writes the runs, in the order given, with their periods to `path`, off
    // the window's thread. The export is the desk's until it has finished;
    // none without a journal.
    rg_journal_export* export_runs(rg_export_kind kind, const QList<qint64>& run_ids,
                                   const QString& path);

    // A capture of the login window: the session held from now on. It is
    // checked once; queries carry it once a check has found its user.
    void take_session(const rg_portal_session& captured);
    // Asks the portal who is signed in; one check at a time, a check wanted
    // while one is on its way waits for its answer.
    void check_session();
    bool signed_in() const { return !user_name_.isEmpty(); }
    // The login window opens on PortalUrl as it stands: a session of another
    // origin is no longer one.
    void portal_address_read();

    // A run needs a sign-in and no other run under way.
    bool can_start() const;
    bool running() const { return run_.running(); }
    // A new run over the chosen range; refused unless it can start. A range
    // without periods starts none: the log says why.
    bool start_run(const rg_search_inputs& inputs);
    // Ends the run under way at once.
    void stop_run();
    // The failed periods of the last run, asked again.
    bool retry_failed();
    bool can_retry() const;
    // The run an earlier process, a close or a stop left short of its end.
    bool go_on_with_unfinished(bool show_all);
    bool can_go_on() const;
    // "继续上次检索（2020年1月 至 2025年1月，每周期 6 天，已检索 5 / 305）", with
    // "；登录后可继续" before the closing bracket while nobody is signed in, or
    // the plain menu text while none is offered.
    QString go_on_text() const;

    // "清空": the exports start afresh.
    void clear_exports();
    // Every period of the runs since the start or the last clear_exports, as
    // the journal holds them when asked; without a journal, as this process saw them.
    void write_csv(const QString& path);
    void write_workbook(const QString& path);

    // The window is going: nothing more is sent, the run says nothing more.
    void close();

  signals:
    // The run's state, labels and bar, each text in its shown form (see
    // rg_search_run).
    void state_changed(rg_search_state state);
    void period_count_shown(const QString& text);
    void progress_count_shown(const QString& text);
    void progress_shown(const QString& text);
    void order_total_shown(const QString& text);
    void time_left_shown(const QString& text);
    void progress_range_set(int maximum);
    void progress_position_set(int position);
    // The login group's caption: the portal user, or empty for "未登录".
    void login_state_changed(const QString& user_name);
    void log_line(const QString& line);
    // Retry and continue may have become possible or impossible.
    void actions_changed();
    // Something the operator should hear of when looking elsewhere.
    void attention_wanted(const QString& title, const QString& body);

  private:
    // The tests' way in (tests/support/desk_seam.h): the run's pauses, the
    // session and whether a check is on its way.
    friend struct rg_search_desk_test_seam;

    struct portal_address {
        QString base_url;
        QString ca_file;
    };
    // PortalUrl and CaFile read together; none when PortalUrl is no portal
    // address (said once) or names another origin than the session's.
    std::optional<portal_address> read_portal_address();
    // The same, held against a session of `session_origin` (the run's).
    std::optional<portal_address> read_portal_address(const QString& session_origin,
                                                      bool has_session);
    bool refused_as_address(const QString& url);
    bool refused_for_origin(const QString& url, const QString& session_origin, bool has_session);
    // PortalUrl is no place for the session: "未登录", and a run waits.
    void end_session_for_address();
    rg_run_request run_request(const portal_address& address) const;
    QStringList header_lines() const;

    void send_check();
    void on_check_answer(const rg_session_answer& answer, quint64 generation,
                         const QString& ca_file);
    void show_login_state(const QString& user_name);
    void on_run_wants_check();
    void on_period_answered(qsizetype index, const rg_period_outcome& outcome);
    void on_run_ended(bool stopped, const rg_run_tally& tally);
    void record_run(const rg_journal_run& run);
    void export_exported_runs(rg_export_kind kind, const QString& path);

    QString config_folder_;
    rg_http_client portal_client_;
    // Every portal request goes through here, one at a time.
    rg_request_thread requests_{portal_client_};
    rg_search_run run_{requests_};
    std::unique_ptr<rg_run_journal> journal_;

    // The latest capture and its number; the run's queries carry the session
    // of run_generation_.
    rg_portal_session session_;
    quint64 generation_ = 0;
    quint64 run_generation_ = 0;

    // Who the portal said is signed in, and whether a check is on its way.
    // A capture taken since a user was found leaves that user shown until a
    // check answers for the capture held.
    enum class session_state {
        signed_out,         // "未登录"
        checking,           // "未登录", a check on its way
        signed_in,          // the user found for the capture held
        rechecking,         // the same, a check on its way
        recaptured,         // the user found for an earlier capture
        checking_recaptured // the same, a check on its way
    };
    enum class session_transition {
        captured, // a new capture is held
        check_sent,
        check_answered,
        user_found, // shown: a check found the user for the capture held
        signed_out  // shown: "未登录"
    };
    // The one way the session's state and user change; the two shown
    // transitions tell the window.
    void transition_session(session_transition transition, const QString& user_name = {});
    bool check_on_its_way() const;
    session_state session_state_ = session_state::signed_out;
    QString user_name_;

    QList<rg_transfer_failure> check_reasons_told_;
    QString refused_url_told_;
    QString origin_told_;

    // The run being journalled: its id, or the ticket that stands for it.
    qint64 journal_run_ = 0;
    bool journal_failure_told_ = false;
    std::optional<rg_journal_run> unfinished_;
    QList<rg_journal_period> unfinished_periods_;
    // Runs whose counts this process has added to "工单数：".
    QSet<qint64> counted_runs_;
    // The runs the exports take: since the start or the last clear.
    QList<qint64> exported_runs_;
    // What this process saw, for the exports while the journal is off.
    QList<rg_period_outcome> seen_outcomes_;
    bool closed_ = false;
};
