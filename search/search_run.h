#pragma once

#include "platform/http_client.h"
#include "platform/request_thread.h"
#include "search/order_query.h"
#include "search/periods.h"
#include "search/tallies.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <optional>
#include <vector>

// What a search run reads from its window when it starts.
struct rg_search_inputs {
    QString start_year;
    QString start_month;
    QString end_year;
    QString end_month;
    QString period_days;
    bool show_all = false;
};

// How the transfer of an answer ended, as far as counting goes.
enum class rg_answer_end { whole, cut_short, over_size };

struct rg_query_answer {
    std::int32_t status_code = 0; // 0 when no status line arrived
    QByteArray text;              // the body as received, given when the status is 200
    rg_answer_end end = rg_answer_end::whole;
};

// How one period of a run ended. A period counts only when its answer has
// status 200 and is a JSON object whose "records" was read as a count, from
// the whole answer or from what arrived before the transfer broke; anything
// else, an answer over the size bound included, is a failure.
struct rg_period_outcome {
    QString period_text;
    std::int32_t status_code = 0;
    std::optional<std::int32_t> count; // set when the period counted
    // A 200 answer that is a page, not JSON: the portal's login page, for one.
    bool page_not_json = false;
    // A 200 answer whose top-level "success" is false: the session has ended.
    bool session_refused = false;

    // Why the transfer failed, where it did.
    rg_transfer_failure failure = rg_transfer_failure::none;

    bool succeeded() const { return count.has_value(); }
};

rg_period_outcome judge_answer(const QString& period_text, const rg_query_answer& answer);

// Whether a judged answer says that the portal's session has ended: the
// portal answers a request without a session with 401 or 403, its login
// page, or a JSON refusal.
bool shows_session_lost(const rg_period_outcome& outcome);

inline constexpr int search_pause_ms = 6000;
// What an answer is taken to need before the portal has answered one.
inline constexpr int first_answer_guess_ms = 500;

// What every query of a run carries.
struct rg_run_request {
    QString url; // the order-count service
    QStringList header_lines;
    rg_request_cookie cookie;
    QString ca_file; // named where the portal's certificate is not trusted
};

enum class rg_search_state { idle, asking, pausing, waiting_for_sign_in, stopping };

// What a session check found out about the portal.
enum class rg_portal_reach { signed_in, signed_out, unreachable };

// One search run at a time: the periods of a range, one paced query each,
// driven by the query's completion and a precise single-shot pause. It knows
// no window: it says what to show through its signals, in the order the
// operator sees it, and the window calls start, stop and the rest. The
// pacing and the running order total outlast a run: they belong to the
// portal and to the operator's session.
class rg_search_run : public QObject {
    Q_OBJECT
  public:
    explicit rg_search_run(rg_request_thread& requests, QObject* parent = nullptr);
    ~rg_search_run() override;

    // The pause after each answer and the limit of each query; tests shorten them.
    int pause_ms = search_pause_ms;
    int query_timeout_ms = order_count_timeout_ms;

    rg_search_state state() const { return state_; }
    bool running() const { return state_ != rg_search_state::idle; }
    std::int32_t order_total() const { return order_total_; }

    // The last run's periods and each one's latest outcome (none: not asked,
    // or its answer never came).
    const QStringList& periods() const { return periods_; }
    const std::vector<std::optional<rg_period_outcome>>& outcomes() const { return outcomes_; }
    bool has_failures() const;

    // A new run over `periods` with one nd for all its queries. Refused
    // while a run is under way.
    bool start(const QStringList& periods, bool show_all, const QString& nd,
               const rg_run_request& request);
    // A run whose periods are partly answered already: only the others are
    // asked, and the summary covers them all. Also the failed periods of
    // the last run asked again (`known` then holds the last run's outcomes
    // less its failures).
    bool go_on(const QStringList& periods, std::vector<std::optional<rg_period_outcome>> known,
               bool show_all, const QString& nd, const rg_run_request& request);
    bool retry_failed(const QString& nd, const rg_run_request& request);
    bool start(const QList<rg_period>& periods, bool show_all, const QString& nd,
               const rg_run_request& request);
    bool go_on(const QList<rg_period>& periods, std::vector<std::optional<rg_period_outcome>> known,
               bool known_counted, bool show_all, const QString& nd, const rg_run_request& request);
    void session_checked(rg_portal_reach reach, const QString& check_failure);
    void update_session(const rg_run_request& request) { request_ = request; }
    void sign_in_lost() {}

    // Ends the run at once: a query in flight or waiting is abandoned, and
    // its answer, should it still come, is neither counted nor shown.
    void stop();

    // The answer to session_check_wanted: whether the portal still knows the
    // operator, or why the check itself failed (empty when it did not).
    void session_checked(bool signed_in, const QString& check_failure);
    // A check after a new sign-in found a user: a run waiting for it goes on
    // from the period that showed the loss, with the new session.
    void signed_in_again(const rg_run_request& request);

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
    // An answer looked like a lost session: the window asks the portal and
    // answers with session_checked.
    void session_check_wanted();
    void waiting_for_sign_in();
    void waiting_for_portal();
    void run_ended(bool stopped, const rg_run_tally& tally);

  private:
    void begin(bool show_all, const QString& nd, const rg_run_request& request);
    void next_period();
    void send_query();
    void on_answer(const rg_period_outcome& outcome, qint64 elapsed_ms);
    void settle(const rg_period_outcome& outcome);
    void pause_then(int ms, void (rg_search_run::*then)());
    void after_pause();
    void finish(bool stopped);
    void set_state(rg_search_state state);
    void show_time_left();
    qint64 time_left_ms() const;

    rg_request_thread& requests_;
    rg_search_state state_ = rg_search_state::idle;
    QStringList periods_;
    std::vector<std::optional<rg_period_outcome>> outcomes_;
    std::vector<qsizetype> walk_; // the places still to ask, in order
    qsizetype walk_at_ = 0;
    bool show_all_ = false;
    QString nd_;
    rg_run_request request_;
    std::int32_t order_total_ = 0;
    rg_request_thread::job_id query_ = 0;
    // The loss's period waits here for a sign-in.
    std::optional<rg_period_outcome> lost_;
    bool check_failure_told_ = false;
    // The reasons this run has told the operator already.
    QList<rg_transfer_failure> reasons_told_;

    QTimer pause_;
    void (rg_search_run::*after_pause_)() = nullptr;
    QTimer time_left_tick_;
    QElapsedTimer last_answer_; // monotonic
    QElapsedTimer query_started_;
    qint64 pause_ends_ms_ = 0; // on last_answer_'s clock: when the pause under way ends
    qint64 answer_ms_sum_ = 0;
    qint64 answered_ = 0;
    QElapsedTimer clock_;
};
