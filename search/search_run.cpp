#include "search/search_run.h"

#include "portal/order_query.h"
#include "portal/portal_away.h"
#include "portal/periods.h"
#include "search/tallies.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace {

// A progress bar holds 16-bit positions on the platform the tool came from;
// the labels keep the true numbers.
constexpr qsizetype progress_limit = 32767;

int progress_value(qsizetype n)
{
    return int(std::min(n, progress_limit));
}

} // namespace

rg_search_run::rg_search_run(rg_request_thread& requests, QObject* parent)
    : QObject(parent), requests_(requests)
{
    // A coarse timer may fire up to 5 % early; the portal's pacing must not shrink.
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &rg_search_run::on_timer);
    time_left_tick_.setSingleShot(true);
    time_left_tick_.setTimerType(Qt::PreciseTimer);
    connect(&time_left_tick_, &QTimer::timeout, this, &rg_search_run::show_time_left);
    clock_.start();
}

rg_search_run::~rg_search_run()
{
    requests_.cancel(query_);
}

bool rg_search_run::has_failures() const
{
    return std::any_of(outcomes_.begin(), outcomes_.end(),
                       [](const auto& o) { return o && !o->succeeded(); });
}

bool rg_search_run::start(const QList<rg_period>& periods, bool show_all, const QString& nd,
                          const rg_run_request& request)
{
    return go_on(periods, {}, true, show_all, nd, request);
}

bool rg_search_run::go_on(const QList<rg_period>& periods,
                          std::vector<std::optional<rg_period_outcome>> known, bool known_counted,
                          bool show_all, const QString& nd, const rg_run_request& request)
{
    if (running())
        return false;
    periods_ = periods;
    outcomes_ = std::move(known);
    outcomes_.resize(size_t(periods_.size()));
    walk_.clear();
    for (qsizetype i = 0; i < periods_.size(); ++i) {
        if (!outcomes_[size_t(i)])
            walk_.push_back(i);
    }
    if (!known_counted) {
        bool counted = false;
        for (const std::optional<rg_period_outcome>& o : outcomes_) {
            if (o && o->succeeded()) {
                order_total_ = add_to_total(order_total_, *o->count);
                counted = true;
            }
        }
        if (counted)
            emit order_total_shown(order_total_text(order_total_));
    }
    begin(show_all, nd, request);
    return true;
}

bool rg_search_run::retry_failed(const QString& nd, const rg_run_request& request)
{
    if (running() || !has_failures())
        return false;
    walk_.clear();
    for (size_t i = 0; i < outcomes_.size(); ++i) {
        // A failure stays what the summary counts until a new answer replaces it.
        if (outcomes_[i] && !outcomes_[i]->succeeded())
            walk_.push_back(qsizetype(i));
    }
    begin(show_all_, nd, request);
    return true;
}

void rg_search_run::begin(bool show_all, const QString& nd, const rg_run_request& request)
{
    show_all_ = show_all;
    nd_ = nd;
    request_ = request;
    walk_at_ = 0;
    held_.reset();
    check_for_ = check_for::nothing;
    reasons_told_.clear();
    answer_ms_sum_ = 0;
    answered_ = 0;
    shown_count_ = answered_count();
    emit period_count_shown(period_count_text(periods_.size()));
    emit progress_range_set(progress_value(periods_.size()));
    emit progress_position_set(progress_value(shown_count_));
    next_period();
}

// The periods asked so far: a period waiting for its check, for a sign-in or
// for the portal stays asked, and a stop never takes back what was shown.
void rg_search_run::show_count(qsizetype asked)
{
    shown_count_ = std::max(shown_count_, asked);
    emit progress_count_shown(answered_count_text(shown_count_, periods_.size()));
    emit progress_position_set(progress_value(shown_count_));
}

qsizetype rg_search_run::answered_count() const
{
    return periods_.size() - (qsizetype(walk_.size()) - walk_at_);
}

const rg_period& rg_search_run::current_period() const
{
    return periods_[walk_[size_t(walk_at_)]];
}

void rg_search_run::next_period()
{
    if (walk_at_ >= qsizetype(walk_.size())) {
        finish(false);
        return;
    }
    show_count(answered_count() + 1);
    emit progress_shown(progress_text(current_period().text));
    // The distance from the portal's last answer holds across runs too.
    if (last_answer_.isValid() && last_answer_.elapsed() < pause_ms)
        set_state(rg_search_state::spacing, int(pause_ms - last_answer_.elapsed()));
    else
        send_query();
}

void rg_search_run::send_query()
{
    if (request_before_query) {
        const std::optional<rg_run_request> now = request_before_query(request_);
        if (!now) {
            if (state_ != rg_search_state::waiting_for_sign_in)
                wait_for_sign_in(QString(), rg_sign_in_loss::new_address);
            return;
        }
        request_ = *now;
    }
    set_state(rg_search_state::asking);
    const rg_period period = current_period();
    const QString body = build_order_count_query(period, nd_);
    const rg_run_request request = request_;
    const int timeout_ms = query_timeout_ms;
    // Filled on the request thread, read here once the job is done.
    auto outcome = std::make_shared<rg_period_outcome>();
    query_started_.start();
    query_ = requests_.post(
        [=](rg_http_client& client) {
            const rg_http_response response = client.post_request(
                request.url, body, request.header_lines, request.cookie, timeout_ms);
            rg_query_answer answer{response.status_code, {}, rg_answer_end::whole};
            if (response.transfer_outcome == rg_transfer_outcome::over_size)
                answer.end = rg_answer_end::over_size;
            else if (response.transfer_outcome != rg_transfer_outcome::complete)
                answer.end = rg_answer_end::cut_short;
            if (response.status_code == 200 && answer.end != rg_answer_end::over_size)
                answer.text = response.body;
            *outcome = judge_answer(period, answer);
            if (!outcome->succeeded() && response.transfer_outcome != rg_transfer_outcome::complete)
                outcome->failure = response.failure;
        },
        [this, outcome](qint64 elapsed_ms) {
            query_ = 0;
            on_answer(*outcome, elapsed_ms);
        });
    show_time_left();
}

void rg_search_run::on_answer(const rg_period_outcome& outcome, qint64 elapsed_ms)
{
    if (state_ != rg_search_state::asking)
        return;
    last_answer_.start();
    // A query the limit ended foresees the limit for the ones to come.
    answer_ms_sum_ +=
        outcome.failure == rg_transfer_failure::timed_out ? qint64(query_timeout_ms) : elapsed_ms;
    ++answered_;
    // Neither success nor failure until the portal says whether it answers
    // and who is signed in.
    if (shows_session_lost(outcome)) {
        held_ = outcome;
        set_state(rg_search_state::waiting_for_sign_in);
        want_check(check_for::lost_session);
        return;
    }
    if (portal_away(outcome.status_code, outcome.failure)) {
        held_ = outcome;
        set_state(rg_search_state::waiting_for_portal);
        want_check(check_for::outage);
        return;
    }
    settle(outcome);
    pause_after_answer();
}

void rg_search_run::settle(const rg_period_outcome& outcome)
{
    const qsizetype index = walk_[size_t(walk_at_)];
    outcomes_[size_t(index)] = outcome;
    if (outcome.succeeded()) {
        const std::int32_t count = *outcome.count;
        order_total_ = add_to_total(order_total_, count);
        emit order_total_shown(order_total_text(order_total_));
        if (count_line_wanted(show_all_, count))
            emit log_line(count_line(outcome.period.text, count));
    } else {
        emit log_line(failure_line(outcome.status_code, outcome.period.text));
        // Once per run and kind: the operator can act on it.
        const rg_failure_kind kind = failure_kind(outcome.status_code, outcome.failure);
        const QString reason = failure_reason_line(kind, outcome.status_code, request_.ca_file);
        if (!reason.isEmpty() && !reasons_told_.contains(kind)) {
            reasons_told_ << kind;
            emit log_line(reason);
        }
    }
    emit period_answered(index, outcome);
    ++walk_at_;
}

void rg_search_run::pause_after_answer()
{
    set_state(rg_search_state::pausing,
              int(std::max<qint64>(0, pause_ms - last_answer_.elapsed())));
}

void rg_search_run::want_check(check_for why)
{
    check_for_ = why;
    emit session_check_wanted();
}

void rg_search_run::on_timer()
{
    switch (state_) {
    case rg_search_state::spacing:
        send_query();
        break;
    case rg_search_state::pausing:
        next_period();
        break;
    case rg_search_state::waiting_for_portal:
        want_check(check_for::portal_back);
        break;
    case rg_search_state::idle:
    case rg_search_state::asking:
    case rg_search_state::waiting_for_sign_in:
        break;
    }
}

void rg_search_run::session_checked(rg_portal_reach reach, const QString& check_failure)
{
    const check_for why = std::exchange(check_for_, check_for::nothing);
    switch (why) {
    case check_for::nothing:
        return;
    case check_for::lost_session:
    case check_for::outage:
        if (reach == rg_portal_reach::signed_in) {
            // The portal answers and knows the operator: an ordinary failure.
            settle(*std::exchange(held_, std::nullopt));
            pause_after_answer();
        } else if (why == check_for::outage && reach == rg_portal_reach::unreachable) {
            held_.reset();
            wait_for_portal();
        } else {
            held_.reset();
            wait_for_sign_in(check_failure);
        }
        return;
    case check_for::portal_back:
        if (reach == rg_portal_reach::signed_in)
            next_period();
        else if (reach == rg_portal_reach::signed_out)
            wait_for_sign_in(QString());
        else
            wait_for_portal();
        return;
    }
}

void rg_search_run::wait_for_sign_in(const QString& check_failure, rg_sign_in_loss why)
{
    set_state(rg_search_state::waiting_for_sign_in);
    if (wait_told_)
        return;
    wait_told_ = true;
    emit log_line(why == rg_sign_in_loss::new_address
                      ? new_address_wait_line(current_period().text)
                      : sign_in_expired_line(current_period().text));
    if (!check_failure.isEmpty())
        emit log_line(session_check_failed_line(check_failure));
    emit progress_shown(waiting_for_sign_in_text());
    emit waiting_for_sign_in();
}

void rg_search_run::wait_for_portal()
{
    const std::vector<int>& pauses = portal_recheck_ms;
    const int ms = pauses.empty() ? 0 : pauses[std::min(size_t(rechecks_), pauses.size() - 1)];
    ++rechecks_;
    set_state(rg_search_state::waiting_for_portal, ms);
    if (wait_told_)
        return;
    wait_told_ = true;
    emit log_line(portal_unreachable_line(current_period().text));
    emit progress_shown(waiting_for_portal_text());
    emit waiting_for_portal();
}

void rg_search_run::update_session(const rg_run_request& request)
{
    request_ = request;
}

void rg_search_run::signed_in_again(const rg_run_request& request)
{
    if (state_ != rg_search_state::waiting_for_sign_in &&
        state_ != rg_search_state::waiting_for_portal)
        return;
    held_.reset();
    check_for_ = check_for::nothing;
    request_ = request;
    next_period();
}

void rg_search_run::sign_in_lost(rg_sign_in_loss why)
{
    if (state_ == rg_search_state::idle)
        return;
    // Told already; or every period answered, and the last pause ends the run as usual.
    if ((state_ == rg_search_state::waiting_for_sign_in && wait_told_) ||
        walk_at_ >= qsizetype(walk_.size()))
        return;
    held_.reset();
    check_for_ = check_for::nothing;
    wait_for_sign_in(QString(), why);
}

void rg_search_run::show_no_periods()
{
    if (running())
        return;
    emit period_count_shown(period_count_text(0));
    emit progress_count_shown(answered_count_text(0, 0));
    emit progress_range_set(0);
    emit progress_position_set(0);
    emit time_left_shown(QString());
    emit progress_shown(search_end_text());
}

void rg_search_run::stop()
{
    if (state_ == rg_search_state::idle)
        return;
    finish(walk_at_ < qsizetype(walk_.size()));
}

void rg_search_run::finish(bool stopped)
{
    rg_run_tally tally;
    for (const std::optional<rg_period_outcome>& o : outcomes_) {
        if (o)
            add_to_tallies(tally, o->count);
        else
            ++tally.unanswered;
    }
    set_state(rg_search_state::idle);
    emit time_left_shown(QString());
    if (!periods_.isEmpty())
        show_count(answered_count());
    emit progress_shown(stopped ? search_stopped_text() : search_end_text());
    emit log_line(run_summary_line(tally));
    emit run_ended(stopped, tally);
}

// Every change of state goes through here, with what leaving the old state
// and entering the new one take: a query belongs to asking alone; the timer
// to the spacing, the pause and the wait for the portal; the time left to the
// states that move.
void rg_search_run::set_state(rg_search_state state, int timer_ms)
{
    const rg_search_state was = std::exchange(state_, state);
    timer_.stop();
    if (query_ != 0) {
        // Left unanswered: what may still come is neither counted nor shown,
        // and the portal, perhaps still answering, keeps its distance.
        requests_.cancel(std::exchange(query_, 0));
        last_answer_.start();
    }
    if (state == rg_search_state::idle) {
        held_.reset();
        check_for_ = check_for::nothing;
    }
    if (was != state) {
        wait_told_ = false;
        if (was == rg_search_state::waiting_for_portal)
            rechecks_ = 0;
    }
    if (timer_ms >= 0) {
        timer_ends_ms_ = clock_.elapsed() + timer_ms;
        timer_.start(timer_ms);
    }
    const auto is_wait = [](rg_search_state s) {
        return s == rg_search_state::waiting_for_sign_in ||
               s == rg_search_state::waiting_for_portal;
    };
    if (is_wait(state)) {
        time_left_tick_.stop();
        if (!is_wait(was))
            emit time_left_shown(QString());
    } else if (state == rg_search_state::idle) {
        time_left_tick_.stop();
    } else {
        show_time_left();
    }
    if (was != state)
        emit state_changed(state);
}

qint64 rg_search_run::time_left_ms() const
{
    // No answer takes longer than the limit allows.
    const qint64 mean = std::min<qint64>(
        answered_ ? answer_ms_sum_ / answered_ : first_answer_guess_ms, query_timeout_ms);
    const qint64 per_period = pause_ms + mean;
    const qint64 to_ask = qint64(walk_.size()) - walk_at_;
    if (state_ == rg_search_state::asking)
        return std::max<qint64>(0, mean - query_started_.elapsed()) + pause_ms +
               (to_ask - 1) * per_period;
    return std::max<qint64>(0, timer_ends_ms_ - clock_.elapsed()) + to_ask * per_period;
}

void rg_search_run::show_time_left()
{
    if (state_ != rg_search_state::asking && state_ != rg_search_state::spacing &&
        state_ != rg_search_state::pausing)
        return;
    const qint64 ms = time_left_ms();
    emit time_left_shown(time_left_text(ms));
    // The next look just after the figure has gone down by a second.
    time_left_tick_.start(int(ms > 0 ? (ms - 1) % 1000 + 2 : 1000));
}
