#pragma once

#include "platform/http_client.h"
#include "platform/request_thread.h"
#include "portal/order_count_answer.h"
#include "portal/order_query.h"
#include "portal/periods.h"
#include "search/tallies.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// What a search run reads from its window when it starts.
struct rg_search_inputs {
    int start_year = 0;
    int start_month = 0;
    int end_year = 0;
    int end_month = 0;
    int period_days = 0;
    bool show_all = false;
};

inline constexpr int search_pause_ms = 6000;
// What an answer is taken to need before the portal has answered one.
inline constexpr int first_answer_guess_ms = 500;

// What every query of a run carries.
struct rg_run_request {
    QString url; // the order-count service
    QStringList header_lines;
    rg_request_cookie cookie;
    QString ca_file; // named where the portal's certificate is not trusted
    QString origin;  // the origin the cookie was captured for; empty before any capture
};

// Why a run waits for a sign-in: the portal ended the session, or the
// session may not go to the portal's address as it stands now.
enum class rg_sign_in_loss { lapsed, new_address };

// What a session check found.
enum class rg_portal_reach { signed_in, signed_out, unreachable };

// spacing: the wait before a query that keeps the distance from the portal's
// last answer; pausing: the pause after an answer.
enum class rg_search_state {
    idle,
    asking,
    spacing,
    pausing,
    waiting_for_sign_in,
    waiting_for_portal
};

// One search run at a time: the periods of a range, one paced query each,
// driven by the query's completion and a precise single-shot timer. It knows
// no window and asks the portal nothing but its queries: it says what to show
// and when it wants a session check through its signals, in the order the
// operator sees it, and its owner calls start, stop and the rest. The pacing
// and the running order total outlast a run: they belong to the portal and to
// the operator's session.
class rg_search_run : public QObject {
    Q_OBJECT
  public:
    explicit rg_search_run(rg_request_thread& requests, QObject* parent = nullptr);
    ~rg_search_run() override;

    // The pause after each answer, the limit of each query and the pauses
    // before each new check while the portal is away (the last one repeats);
    // tests shorten them.
    int pause_ms = search_pause_ms;
    int query_timeout_ms = order_count_timeout_ms;
    std::vector<int> portal_recheck_ms{6000, 12000, 30000, 60000};
    // Asked just before each query with what the run carries, so that every
    // query goes to the portal's address of its moment: the request to send,
    // or none when the session may not go there (the owner has then ended
    // it, see sign_in_lost).
    std::function<std::optional<rg_run_request>(const rg_run_request& carried)>
        request_before_query;

    rg_search_state state() const { return state_; }
    bool running() const { return state_ != rg_search_state::idle; }
    // It has asked for a session check and waits for its answer.
    bool awaits_check() const { return check_for_ != check_for::nothing; }

    // The last run's periods and each one's latest outcome (none: not asked,
    // or its answer never came).
    const QList<rg_period>& periods() const { return periods_; }
    const std::vector<std::optional<rg_period_outcome>>& outcomes() const { return outcomes_; }
    bool has_failures() const;

    // A new run over `periods` with one nd for all its queries. Refused
    // while a run is under way.
    bool start(const QList<rg_period>& periods, bool show_all, const QString& nd,
               const rg_run_request& request);
    // A run whose periods are partly answered already: only the others are
    // asked, and the summary covers them all. `known_counted` false: the
    // known counts are not in the order total yet, and are added as the run
    // starts.
    bool go_on(const QList<rg_period>& periods, std::vector<std::optional<rg_period_outcome>> known,
               bool known_counted, bool show_all, const QString& nd, const rg_run_request& request);
    // The failed periods of the last run asked again; the total grows by the
    // new counts only.
    bool retry_failed(const QString& nd, const rg_run_request& request);

    // A range without periods, in the labels and the bar: "总数据：0", "0 / 0",
    // an empty bar and "> 检索结束". No run starts, and the last run's
    // periods and outcomes stay.
    void show_no_periods();

    // Ends the run at once, whatever it is doing: a query in flight or waiting
    // is abandoned, and its answer, should it still come, is neither counted
    // nor shown. A run whose every period was answered ends as finished.
    void stop();

    // The answer to session_check_wanted, taken only while one is wanted;
    // `check_failure` says why the check itself failed (empty when it did not).
    void session_checked(rg_portal_reach reach, const QString& check_failure);
    // The session held now: the next query carries it.
    void update_session(const rg_run_request& request);
    // A check after a new sign-in found the user: a run waiting for a sign-in
    // or for the portal goes on from the period it waits at, with this session.
    void signed_in_again(const rg_run_request& request);
    // The session may no longer be sent (the portal's address now names
    // another origin, or a check found nobody signed in): the run waits for a
    // sign-in as for a lost session, from the next period not answered. A
    // query in flight is abandoned, and its period asked again after the
    // sign-in.
    void sign_in_lost(rg_sign_in_loss why = rg_sign_in_loss::lapsed);

  signals:
    void state_changed(rg_search_state state);
    // Label and bar texts, each already in its shown form.
    void period_count_shown(const QString& text);   // "总数据：" N
    void progress_count_shown(const QString& text); // "i / N"
    void progress_shown(const QString& text);       // "> " period, end texts
    void order_total_shown(const QString& text);    // "工单数：" total
    void time_left_shown(const QString& text);      // empty: none
    void progress_range_set(int maximum);
    void progress_position_set(int position);
    void log_line(const QString& line);
    // A period's final outcome in this run, by its place in periods().
    void period_answered(qsizetype index, const rg_period_outcome& outcome);
    // The run wants the portal asked who is signed in (a lost session, an
    // outage, each new try while the portal is away); answered with
    // session_checked.
    void session_check_wanted();
    void waiting_for_sign_in();
    void waiting_for_portal();
    void run_ended(bool stopped, const rg_run_tally& tally);

  private:
    // The tests' way to the total (tests/support/desk_seam.h).
    friend struct rg_search_run_test_seam;

    // What the check under way was wanted for.
    enum class check_for { nothing, lost_session, outage, portal_back };

    void begin(bool show_all, const QString& nd, const rg_run_request& request);
    void next_period();
    void send_query();
    void on_answer(const rg_period_outcome& outcome, qint64 elapsed_ms);
    void on_timer();
    void settle(const rg_period_outcome& outcome);
    void pause_after_answer();
    void want_check(check_for why);
    void wait_for_sign_in(const QString& check_failure,
                          rg_sign_in_loss why = rg_sign_in_loss::lapsed);
    void wait_for_portal();
    void finish(bool stopped);
    // timer_ms: where the new state ends by the timer, after that long.
    void set_state(rg_search_state state, int timer_ms = -1);
    void show_time_left();
    void show_count(qsizetype asked);
    qint64 time_left_ms() const;
    qsizetype answered_count() const;
    const rg_period& current_period() const;

    rg_request_thread& requests_;
    rg_search_state state_ = rg_search_state::idle;
    QList<rg_period> periods_;
    std::vector<std::optional<rg_period_outcome>> outcomes_;
    std::vector<qsizetype> walk_; // the places still to ask, in order
    qsizetype walk_at_ = 0;
    bool show_all_ = false;
    QString nd_;
    rg_run_request request_;
    std::int32_t order_total_ = 0;
    rg_request_thread::job_id query_ = 0;
    // The outcome that waits for the check's answer to stand or go.
    std::optional<rg_period_outcome> held_;
    check_for check_for_ = check_for::nothing;
    bool wait_told_ = false;
    int rechecks_ = 0; // in this wait for the portal
    // The reasons this run has told the operator already.
    QList<rg_failure_kind> reasons_told_;

    // The spacing, the pause and the wait before the next check: one at a time.
    QTimer timer_;
    QTimer time_left_tick_;
    QElapsedTimer last_answer_; // monotonic
    QElapsedTimer query_started_;
    qint64 timer_ends_ms_ = 0; // on clock_: when the spacing or pause under way ends
    qint64 answer_ms_sum_ = 0;
    qint64 answered_ = 0;
    qsizetype shown_count_ = 0; // "i / N" and the bar, never back within a run
    QElapsedTimer clock_;
};
