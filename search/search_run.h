#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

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

    bool succeeded() const { return count.has_value(); }
};

rg_period_outcome judge_answer(const QString& period_text, const rg_query_answer& answer);

// A period's query once answered and judged, and how long that took: the
// time-left estimate goes by it.
struct rg_answered_period {
    rg_period_outcome outcome;
    qint64 elapsed_ms = 0;
};

// The window a search run works in. The run knows no widgets: the main
// window implements this and owns the state the run keeps between runs.
class rg_search_host {
  public:
    virtual ~rg_search_host() = default;

    virtual rg_search_inputs read_search_inputs() = 0;
    virtual QStringList& search_period_list() = 0;
    virtual std::int32_t& search_order_total() = 0;
    // When the portal last answered a query, across runs.
    virtual QElapsedTimer& search_last_answer() = 0;

    virtual void show_period_count(const QString& text) = 0;   // "总数据：" N
    virtual void show_progress_count(const QString& text) = 0; // "i / N"
    virtual void
    show_progress(const QString& text) = 0; // "> " period, "> 检索结束", "> 检索已停止"
    virtual void show_order_total(const QString& text) = 0; // "工单数：" total
    virtual void show_time_left(const QString& text) = 0;   // empty: none
    virtual void set_progress_range(int maximum) = 0;
    virtual void set_progress_position(int position) = 0;
    // The search button starts a run while none is under way, stops it while one is.
    virtual void show_search_running(bool running) = 0;
    virtual void append_log_line(const QString& line) = 0;

    // The order-count query of one period, with its body; returns once it is
    // answered or timed out and judge_answer has judged it. Nothing: the
    // program is ending and the run must stop without touching anything.
    virtual std::optional<rg_answered_period> query_order_count(const QString& period_text,
                                                                const QString& body) = 0;
    // Each period's outcome, once its lines and total are shown.
    virtual void period_ended(const rg_period_outcome& outcome) = 0;
    // The pause after each query, with events flowing; a stop ends it early.
    // False: the program is ending, as above.
    virtual bool wait_between_queries(int milliseconds) = 0;
    // The operator asked the run to stop; it ends before its next query.
    virtual bool stop_requested() = 0;
};

inline constexpr int search_pause_ms = 6000;

// Walks the periods of the chosen range, one paced query per period, and
// ends with the run's summary line, also when the operator stopped it.
// Returns false when it stopped because the program is ending.
bool run_search_walk(rg_search_host& host, const QString& nd, int pause_ms = search_pause_ms);
