#include "search/search_run.h"

#include "search/order_query.h"
#include "search/periods.h"
#include "search/tallies.h"

#include <algorithm>
#include <memory>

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

bool shows_session_lost(const rg_period_outcome& outcome)
{
    if (outcome.succeeded())
        return false;
    return outcome.status_code == 401 || outcome.status_code == 403 ||
           (outcome.status_code == 200 && (outcome.page_not_json || outcome.session_refused));
}

rg_search_run::rg_search_run(rg_request_thread& requests, QObject* parent)
    : QObject(parent), requests_(requests)
{
    // A coarse timer may fire up to 5 % early; the portal's pacing must not shrink.
    pause_.setSingleShot(true);
    pause_.setTimerType(Qt::PreciseTimer);
    connect(&pause_, &QTimer::timeout, this, [this] {
        const auto then = std::exchange(after_pause_, nullptr);
        if (then)
            (this->*then)();
    });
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

bool rg_search_run::start(const QStringList& periods, bool show_all, const QString& nd,
                          const rg_run_request& request)
{
    return go_on(periods, {}, show_all, nd, request);
}

bool rg_search_run::go_on(const QStringList& periods,
                          std::vector<std::optional<rg_period_outcome>> known, bool show_all,
                          const QString& nd, const rg_run_request& request)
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
    lost_.reset();
    check_failure_told_ = false;
    reasons_told_.clear();
    answer_ms_sum_ = 0;
    answered_ = 0;
    emit period_count_shown(period_count_text(periods_.size()));
    emit progress_position_set(0);
    emit progress_range_set(progress_value(qsizetype(walk_.size())));
    set_state(rg_search_state::asking);
    next_period();
}

void rg_search_run::next_period()
{
    const qsizetype to_ask = qsizetype(walk_.size());
    if (walk_at_ >= to_ask) {
        finish(false);
        return;
    }
    emit progress_count_shown(progress_count_text(walk_at_, to_ask));
    emit progress_position_set(progress_value(walk_at_ + 1));
    emit progress_shown(progress_text(periods_[walk_[size_t(walk_at_)]]));
    // The pause after the portal's last answer holds across runs too.
    if (last_answer_.isValid() && last_answer_.elapsed() < pause_ms)
        pause_then(int(pause_ms - last_answer_.elapsed()), &rg_search_run::send_query);
    else
        send_query();
}

void rg_search_run::send_query()
{
    set_state(rg_search_state::asking);
    const QString period = periods_[walk_[size_t(walk_at_)]];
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
    last_answer_.start();
    answer_ms_sum_ += elapsed_ms;
    ++answered_;
    if (shows_session_lost(outcome)) {
        // Neither success nor failure until the portal says who is signed in.
        lost_ = outcome;
        set_state(rg_search_state::waiting_for_sign_in);
        time_left_tick_.stop();
        emit session_check_wanted();
        return;
    }
    settle(outcome);
    pause_then(pause_ms, &rg_search_run::next_period);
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
            emit log_line(count_line(outcome.period_text, count));
    } else {
        emit log_line(failure_line(outcome.status_code, outcome.period_text));
        // Once per run and reason: the operator can act on it.
        const QString reason = failure_reason_line(outcome.failure, request_.ca_file);
        if (!reason.isEmpty() && !reasons_told_.contains(outcome.failure)) {
            reasons_told_ << outcome.failure;
            emit log_line(reason);
        }
    }
    emit period_answered(index, outcome);
    ++walk_at_;
}

void rg_search_run::session_checked(bool signed_in, const QString& check_failure)
{
    if (state_ != rg_search_state::waiting_for_sign_in || !lost_)
        return;
    if (signed_in) {
        // The portal still knows the operator: an ordinary failure.
        settle(*std::exchange(lost_, std::nullopt));
        pause_then(int(std::max<qint64>(0, pause_ms - last_answer_.elapsed())),
                   &rg_search_run::next_period);
        return;
    }
    if (!check_failure_told_) {
        check_failure_told_ = true;
        emit log_line(sign_in_expired_line(lost_->period_text));
        if (!check_failure.isEmpty())
            emit log_line(session_check_failed_line(check_failure));
        emit progress_shown(waiting_for_sign_in_text());
        emit waiting_for_sign_in();
    }
}

void rg_search_run::signed_in_again(const rg_run_request& request)
{
    if (state_ != rg_search_state::waiting_for_sign_in || !lost_)
        return;
    lost_.reset();
    check_failure_told_ = false;
    request_ = request;
    next_period();
}

void rg_search_run::pause_then(int ms, void (rg_search_run::*then)())
{
    set_state(rg_search_state::pausing);
    after_pause_ = then;
    pause_ends_ms_ = clock_.elapsed() + std::max(ms, 0);
    pause_.start(std::max(ms, 0));
    show_time_left();
}

void rg_search_run::stop()
{
    switch (state_) {
    case rg_search_state::idle:
    case rg_search_state::stopping:
        return;
    case rg_search_state::asking:
        requests_.cancel(std::exchange(query_, 0));
        // The portal may still be answering: the next query keeps its distance.
        last_answer_.start();
        break;
    case rg_search_state::pausing:
        pause_.stop();
        after_pause_ = nullptr;
        break;
    case rg_search_state::waiting_for_sign_in:
        lost_.reset();
        break;
    }
    set_state(rg_search_state::stopping);
    finish(true);
}

void rg_search_run::finish(bool stopped)
{
    time_left_tick_.stop();
    rg_run_tally tally;
    for (const std::optional<rg_period_outcome>& o : outcomes_) {
        if (!o)
            continue;
        if (o->succeeded()) {
            ++tally.succeeded;
            tally.order_sum += *o->count;
        } else {
            ++tally.failed;
        }
    }
    emit time_left_shown(QString());
    set_state(rg_search_state::idle);
    emit progress_shown(stopped ? search_stopped_text() : search_end_text());
    emit log_line(run_summary_line(tally));
    emit run_ended(stopped, tally);
}

void rg_search_run::set_state(rg_search_state state)
{
    if (state_ == state)
        return;
    state_ = state;
    emit state_changed(state);
}

qint64 rg_search_run::time_left_ms() const
{
    const qint64 mean = answered_ ? answer_ms_sum_ / answered_ : first_answer_guess_ms;
    const qint64 per_period = pause_ms + mean;
    const qint64 to_ask = qint64(walk_.size()) - walk_at_;
    if (state_ == rg_search_state::asking)
        return std::max<qint64>(0, mean - query_started_.elapsed()) + pause_ms +
               (to_ask - 1) * per_period;
    return std::max<qint64>(0, pause_ends_ms_ - clock_.elapsed()) + to_ask * per_period;
}

void rg_search_run::show_time_left()
{
    if (state_ != rg_search_state::asking && state_ != rg_search_state::pausing)
        return;
    const qint64 ms = time_left_ms();
    emit time_left_shown(time_left_text(ms));
    // The next look just after the figure has gone down by a second.
    time_left_tick_.start(int(ms > 0 ? (ms - 1) % 1000 + 2 : 1000));
}

namespace {
QStringList texts_of(const QList<rg_period>& periods)
{
    QStringList texts;
    for (const rg_period& p : periods)
        texts << p.text;
    return texts;
}
} // namespace

bool rg_search_run::start(const QList<rg_period>& periods, bool show_all, const QString& nd,
                          const rg_run_request& request)
{
    return start(texts_of(periods), show_all, nd, request);
}

bool rg_search_run::go_on(const QList<rg_period>& periods,
                          std::vector<std::optional<rg_period_outcome>> known, bool, bool show_all,
                          const QString& nd, const rg_run_request& request)
{
    return go_on(texts_of(periods), std::move(known), show_all, nd, request);
}

void rg_search_run::session_checked(rg_portal_reach reach, const QString& check_failure)
{
    session_checked(reach == rg_portal_reach::signed_in, check_failure);
}
