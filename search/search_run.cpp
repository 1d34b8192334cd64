#include "search/search_run.h"

#include "platform/leading_integer.h"
#include "search/order_query.h"
#include "search/periods.h"
#include "search/tallies.h"

#include <algorithm>

namespace {

// A progress bar holds 16-bit positions on the platform the tool came from;
// the labels keep the true numbers.
constexpr qsizetype progress_limit = 32767;

int progress_value(qsizetype n)
{
    return int(std::min(n, progress_limit));
}

} // namespace

rg_period_outcome judge_answer(const QString& period_text, const rg_query_answer& answer)
{
    rg_period_outcome outcome{period_text, answer.status_code, std::nullopt, false, false};
    if (answer.status_code != 200 || answer.end == rg_answer_end::over_size)
        return outcome;
    const rg_order_count_reading reading = read_order_count(answer.text);
    outcome.count = reading.count;
    outcome.page_not_json = reading.not_json;
    outcome.session_refused = reading.session_refused;
    return outcome;
}

bool run_search_walk(rg_search_host& host, const QString& nd, int pause_ms)
{
    const rg_search_inputs in = host.read_search_inputs();
    QStringList& periods = host.search_period_list();
    periods = build_period_list(in.start_year.toInt(), in.start_month.toInt(), in.end_year.toInt(),
                                in.end_month.toInt(), leading_integer(in.period_days));
    // The run walks its own copy: whatever replaces the window's list meanwhile
    // cannot change the periods under it.
    const QStringList walk = periods;
    const qsizetype n = walk.size();
    host.show_period_count(period_count_text(n));
    host.set_progress_position(0);
    host.set_progress_range(progress_value(n));
    host.show_search_running(true);

    QElapsedTimer& last_answer = host.search_last_answer();
    qint64 answer_ms_sum = 0;
    qint64 answered = 0;
    rg_run_tally tally;
    bool stopped = false;
    for (qsizetype i = 0; i < n && !(stopped = host.stop_requested()); ++i) {
        const QString& period = walk[i];
        host.show_progress_count(progress_count_text(i, n));
        host.set_progress_position(progress_value(i + 1));
        host.show_progress(progress_text(period));
        host.show_time_left(
            time_left_text(n - i, pause_ms, answered ? answer_ms_sum / answered : 0));
        // A run stopped in its pause leaves the rest of that pause to the next.
        if (last_answer.isValid() && last_answer.elapsed() < pause_ms) {
            if (!host.wait_between_queries(int(pause_ms - last_answer.elapsed())))
                return false;
            if ((stopped = host.stop_requested()))
                break;
        }
        const std::optional<rg_answered_period> answer =
            host.query_order_count(period, build_order_count_query(period, nd));
        if (!answer)
            return false;
        last_answer.start();
        answer_ms_sum += answer->elapsed_ms;
        ++answered;
        const rg_period_outcome& outcome = answer->outcome;
        if (outcome.succeeded()) {
            const std::int32_t count = *outcome.count;
            ++tally.succeeded;
            tally.order_sum += count;
            std::int32_t& total = host.search_order_total();
            total = add_to_total(total, count);
            host.show_order_total(order_total_text(total));
            if (count_line_wanted(in.show_all, count))
                host.append_log_line(count_line(period, count));
        } else {
            ++tally.failed;
            host.append_log_line(failure_line(outcome.status_code, period));
        }
        host.period_ended(outcome);
        // A stop asked for during the query ends the run without the pause.
        if ((stopped = host.stop_requested()))
            break;
        if (!host.wait_between_queries(pause_ms))
            return false;
    }
    host.show_time_left(QString());
    host.show_search_running(false);
    host.show_progress(stopped ? search_stopped_text() : search_end_text());
    host.append_log_line(run_summary_line(tally));
    return true;
}
