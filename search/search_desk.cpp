#include "search/search_desk.h"

#include "config/config_file.h"
#include "platform/origin.h"
#include "platform/whole_file.h"
#include "portal/order_query.h"
#include "portal/portal_away.h"
#include "journal/period_export.h"
#include "portal/periods.h"
#include "search/tallies.h"
#include "journal/workbook_export.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <memory>
#include <utility>

namespace {

QString range_text(int start_year, int start_month, int end_year, int end_month)
{
    return QStringLiteral("%1年%2月 至 %3年%4月")
        .arg(start_year)
        .arg(start_month)
        .arg(end_year)
        .arg(end_month);
}

QString run_text(const rg_journal_run& run)
{
    return QStringLiteral("%1，每周期 %2 天")
        .arg(range_text(run.start_year, run.start_month, run.end_year, run.end_month))
        .arg(run.period_days);
}

// A start year after the end year walks the start year from its month and
// the end year up to its month, and none of the years between.
QString inverted_range_line(int start_year, int start_month, int end_year, int end_month)
{
    return QStringLiteral("> 开始时间晚于结束时间：只检索 %1 和 %2")
        .arg(range_text(start_year, start_month, start_year, 12),
             range_text(end_year, 1, end_year, end_month));
}

// Why a range gives no period at all; the lists allow only the first case.
QString no_periods_line(int start_year, int start_month, int end_year, int end_month)
{
    if (start_year == end_year && end_month < start_month)
        return QStringLiteral("> 所选范围没有周期：结束月份早于开始月份");
    return QStringLiteral("> 所选范围没有周期：%1")
        .arg(range_text(start_year, start_month, end_year, end_month));
}

} // namespace

rg_search_desk::rg_search_desk(const QString& config_folder, QObject* parent)
    : QObject(parent), config_folder_(config_folder)
{
    connect(&run_, &rg_search_run::session_check_wanted, this, &rg_search_desk::on_run_wants_check);
    connect(&run_, &rg_search_run::period_answered, this, &rg_search_desk::on_period_answered);
    connect(&run_, &rg_search_run::run_ended, this, &rg_search_desk::on_run_ended);
    connect(&run_, &rg_search_run::log_line, this, &rg_search_desk::log_line);
    connect(&run_, &rg_search_run::state_changed, this, &rg_search_desk::actions_changed);
    // The window hears of the run from here alone.
    connect(&run_, &rg_search_run::state_changed, this, &rg_search_desk::state_changed);
    connect(&run_, &rg_search_run::period_count_shown, this, &rg_search_desk::period_count_shown);
    connect(&run_, &rg_search_run::progress_count_shown, this,
            &rg_search_desk::progress_count_shown);
    connect(&run_, &rg_search_run::progress_shown, this, &rg_search_desk::progress_shown);
    connect(&run_, &rg_search_run::order_total_shown, this, &rg_search_desk::order_total_shown);
    connect(&run_, &rg_search_run::time_left_shown, this, &rg_search_desk::time_left_shown);
    connect(&run_, &rg_search_run::progress_range_set, this, &rg_search_desk::progress_range_set);
    connect(&run_, &rg_search_run::progress_position_set, this,
            &rg_search_desk::progress_position_set);
    connect(&run_, &rg_search_run::waiting_for_sign_in, this, [this] {
        emit attention_wanted(QStringLiteral("等待重新登录"),
                              QStringLiteral("登录已失效，重新登录后检索将继续"));
    });
    // PortalUrl as it stands when each query is built: an edit in the middle
    // of a run is seen before the next query.
    run_.request_before_query =
        [this](const rg_run_request& carried) -> std::optional<rg_run_request> {
        const std::optional<portal_address> address =
            read_portal_address(carried.origin, run_generation_ != 0);
        if (!address)
            return std::nullopt;
        rg_run_request now = carried;
        now.url = order_count_url(address->base_url);
        now.ca_file = address->ca_file;
        return now;
    };
    connect(&run_, &rg_search_run::waiting_for_portal, this, [this] {
        emit attention_wanted(QStringLiteral("等待门户恢复"),
                              QStringLiteral("门户无法连接，连接恢复后检索将继续"));
    });
}

rg_search_desk::~rg_search_desk()
{
    close();
}

void rg_search_desk::close()
{
    if (std::exchange(closed_, true))
        return;
    run_.blockSignals(true);
    blockSignals(true);
    // What the journal was given is written before the program goes.
    journal_.reset();
    requests_.abandon();
}

void rg_search_desk::tell_admin_config()
{
    const QString line = rg_PeiZhiWenJian2(config_folder_).admin_config_line();
    if (!line.isEmpty() && !closed_)
        emit log_line(line);
}

void rg_search_desk::open_journal()
{
    if (journal_ || closed_)
        return;
    journal_ = std::make_unique<rg_run_journal>(rg_PeiZhiWenJian2(config_folder_).journal_folder());
    connect(journal_.get(), &rg_run_journal::failed, this, [this](const QString& reason) {
        if (std::exchange(journal_failure_told_, true))
            return;
        emit log_line(journal_saving_stopped_line(reason));
    });
    // A passing fault (a lock, a full disk): the periods wait and are written later.
    connect(journal_.get(), &rg_run_journal::saving_stopped, this,
            [this](const QString& reason) { emit log_line(journal_saving_stopped_line(reason)); });
    connect(journal_.get(), &rg_run_journal::saving_resumed, this,
            [this] { emit log_line(journal_saving_resumed_line()); });
    // The latest run that did not get to its end: a close, a crash, a power
    // cut or a stop.
    journal_->take_unfinished_run(
        [this](const std::optional<rg_journal_run>& run, const QList<rg_journal_period>& periods) {
            if (!run)
                return;
            unfinished_ = run;
            unfinished_periods_ = periods;
            std::int64_t sum = 0;
            for (const rg_journal_period& p : periods)
                sum += p.count.value_or(0);
            emit log_line(QStringLiteral("> 上次检索未完成：%1，已检索 %2 / %3 个周期，工单数 %4")
                              .arg(run_text(*run))
                              .arg(periods.size())
                              .arg(run->period_count)
                              .arg(sum));
            emit actions_changed();
        });
}

void rg_search_desk::read_runs(std::function<void(const QList<rg_journal_run>&)> answer)
{
    if (journal_)
        journal_->read_runs(std::move(answer));
}

void rg_search_desk::read_runs_page(qint64 older_than, qsizetype limit,
                                    std::function<void(const rg_journal_runs_page&)> answer)
{
    if (journal_)
        journal_->read_runs_page(older_than, limit, std::move(answer));
}

void rg_search_desk::read_run_ids(std::function<void(const QList<qint64>&)> answer)
{
    if (journal_)
        journal_->read_run_ids(std::move(answer));
}

rg_journal_export* rg_search_desk::export_runs(rg_export_kind kind, const QList<qint64>& run_ids,
                                               const QString& path)
{
    if (!journal_ || closed_ || path.isEmpty())
        return nullptr;
    rg_journal_export* exporting = journal_->export_runs(kind, run_ids, path, this);
    connect(exporting, &rg_journal_export::finished, exporting, &QObject::deleteLater);
    return exporting;
}

void rg_search_desk::read_run(qint64 run_id, rg_run_journal::run_answer answer)
{
    if (journal_)
        journal_->read_run(run_id, std::move(answer));
}

// --- the session -----------------------------------------------------------

void rg_search_desk::take_session(const rg_portal_session& captured)
{
    session_ = captured;
    ++generation_;
    transition_session(session_transition::captured);
    // A new capture may be for the address an earlier one was refused on.
    origin_told_.clear();
    check_session();
}

void rg_search_desk::check_session()
{
    if (closed_)
        return;
    // The answer on its way serves; it is followed by another when a capture
    // has come since.
    if (!check_on_its_way())
        send_check();
}

void rg_search_desk::send_check()
{
    const std::optional<portal_address> address = read_portal_address();
    if (!address) {
        show_login_state(QString());
        run_.session_checked(rg_portal_reach::signed_out, QString());
        return;
    }
    const quint64 generation = generation_;
    const QString ca_file = address->ca_file;
    const rg_request_cookie cookie(session_.captured_cookie, session_.captured_secure_cookie);
    const rg_request_thread::job_id id =
        post_session_check(requests_, address->base_url, header_lines(), cookie, check_timeout_ms,
                           [this, generation, ca_file](const rg_session_answer& answer) {
                               on_check_answer(answer, generation, ca_file);
                           });
    // The answer comes through the event loop, never before this.
    if (id != 0)
        transition_session(session_transition::check_sent);
}

void rg_search_desk::on_check_answer(const rg_session_answer& answer, quint64 generation,
                                     const QString& ca_file)
{
    transition_session(session_transition::check_answered);
    if (generation != generation_) {
        // A capture came while this answer was on its way: the check that
        // follows answers for the session held now.
        send_check();
        return;
    }
    // A portal that does not answer says nothing of the session: the user
    // found for it stays shown until an answer tells.
    if (!portal_away(answer.status_code, answer.failure) ||
        session_state_ != session_state::signed_in)
        show_login_state(answer.user_name);
    // Why nobody could be asked, once for each reason until a check gets through.
    if (answer.told()) {
        check_reasons_told_.clear();
    } else if (!check_reasons_told_.contains(answer.failure)) {
        const QString reason = failure_reason_line(answer.failure, ca_file);
        if (!reason.isEmpty()) {
            check_reasons_told_ << answer.failure;
            emit log_line(reason);
        }
    }
    if (!run_.running())
        return;
    if (!answer.user_name.isEmpty()) {
        if (run_generation_ != generation) {
            // A new sign-in: from the next query on the run carries it, and
            // a run that lost the old one asks its period again.
            const std::optional<portal_address> address = read_portal_address();
            if (!address)
                return;
            run_generation_ = generation;
            const rg_run_request request = run_request(*address);
            run_.update_session(request);
            run_.signed_in_again(request);
            return;
        }
        // Taken only while the run waits for an answer.
        run_.session_checked(rg_portal_reach::signed_in, QString());
        return;
    }
    if (run_.awaits_check()) {
        run_.session_checked(portal_away(answer.status_code, answer.failure)
                                 ? rg_portal_reach::unreachable
                                 : rg_portal_reach::signed_out,
                             answer.failure_text());
        return;
    }
    // "未登录" is shown: the queries carry no session either, whichever
    // capture the run had been given (a new one that names nobody ends the
    // one before it too).
    if (!signed_in())
        run_.sign_in_lost();
}

void rg_search_desk::on_run_wants_check()
{
    check_session();
}

void rg_search_desk::portal_address_read()
{
    read_portal_address();
}

void rg_search_desk::show_login_state(const QString& user_name)
{
    transition_session(user_name.isEmpty() ? session_transition::signed_out
                                           : session_transition::user_found,
                       user_name);
}

bool rg_search_desk::check_on_its_way() const
{
    return session_state_ == session_state::checking ||
           session_state_ == session_state::rechecking ||
           session_state_ == session_state::checking_recaptured;
}

void rg_search_desk::transition_session(session_transition transition, const QString& user_name)
{
    using state = session_state;
    // Where each transition leads from each state, in the order of the enums.
    static constexpr state next[5][6] = {
        // signed_out, checking, signed_in, rechecking, recaptured, checking_recaptured
        {state::signed_out, state::checking, state::recaptured, state::checking_recaptured,
         state::recaptured, state::checking_recaptured}, // captured
        {state::checking, state::checking, state::rechecking, state::rechecking,
         state::checking_recaptured, state::checking_recaptured}, // check_sent
        {state::signed_out, state::signed_out, state::signed_in, state::signed_in,
         state::recaptured, state::recaptured}, // check_answered
        {state::signed_in, state::rechecking, state::signed_in, state::rechecking, state::signed_in,
         state::rechecking}, // user_found
        {state::signed_out, state::checking, state::signed_out, state::checking, state::signed_out,
         state::checking}, // signed_out
    };
    static_assert(size_t(state::checking_recaptured) == 5 &&
                  size_t(session_transition::signed_out) == 4);
    session_state_ = next[size_t(transition)][size_t(session_state_)];
    if (transition != session_transition::user_found &&
        transition != session_transition::signed_out)
        return;
    user_name_ = transition == session_transition::user_found ? user_name : QString();
    emit login_state_changed(user_name_);
    emit actions_changed();
}

QStringList rg_search_desk::header_lines() const
{
    return {QStringLiteral("User-Agent: ") + session_.captured_user_agent};
}

rg_run_request rg_search_desk::run_request(const portal_address& address) const
{
    return {order_count_url(address.base_url), header_lines(),
            rg_request_cookie(session_.captured_cookie, session_.captured_secure_cookie),
            address.ca_file, session_.origin};
}

std::optional<rg_search_desk::portal_address> rg_search_desk::read_portal_address()
{
    return read_portal_address(session_.origin, generation_ != 0);
}

std::optional<rg_search_desk::portal_address>
rg_search_desk::read_portal_address(const QString& session_origin, bool has_session)
{
    const rg_PeiZhiWenJian2 config(config_folder_);
    const QString url = config.portal_base_url();
    if (refused_as_address(url) || refused_for_origin(url, session_origin, has_session))
        return std::nullopt;
    // Read with the address, so that the two never come from different edits.
    portal_address address{url, config.ca_file_path()};
    portal_client_.set_portal_ca_file(url, address.ca_file);
    return address;
}

bool rg_search_desk::refused_as_address(const QString& url)
{
    if (rg_PeiZhiWenJian2::is_portal_address(url)) {
        refused_url_told_.clear();
        return false;
    }
    if (refused_url_told_ != url) {
        refused_url_told_ = url;
        emit log_line(QStringLiteral("> 设置 PortalUrl 不是门户地址：只写协议、主机和端口，"
                                     "如 https://portal.example.com；没有向它发送任何请求"));
    }
    end_session_for_address();
    return true;
}

bool rg_search_desk::refused_for_origin(const QString& url, const QString& session_origin,
                                        bool has_session)
{
    const QString origin = url_origin_text(url);
    // Before the first capture there is no session to keep anywhere.
    if (!has_session || origin == session_origin)
        return false;
    if (origin_told_ != origin) {
        origin_told_ = origin;
        emit log_line(QStringLiteral("> 门户地址已改为 %1：请重新登录").arg(origin));
    }
    end_session_for_address();
    return true;
}

void rg_search_desk::end_session_for_address()
{
    if (!user_name_.isEmpty())
        show_login_state(QString());
    if (run_.running())
        run_.sign_in_lost(rg_sign_in_loss::new_address);
}

// --- the run ----------------------------------------------------------------

bool rg_search_desk::can_start() const
{
    return !run_.running() && signed_in() && !closed_;
}

bool rg_search_desk::start_run(const rg_search_inputs& in)
{
    if (!can_start())
        return false;
    const std::optional<portal_address> address = read_portal_address();
    if (!address)
        return false;
    const int start_year = in.start_year;
    const int start_month = in.start_month;
    const int end_year = in.end_year;
    const int end_month = in.end_month;
    const int period_days = in.period_days;
    const QList<rg_period> periods =
        build_periods(start_year, start_month, end_year, end_month, period_days);
    if (periods.isEmpty()) {
        // Nothing to ask is no run: the journal, the offer to go on and the
        // last run's periods stay as they are.
        emit log_line(no_periods_line(start_year, start_month, end_year, end_month));
        run_.show_no_periods();
        return false;
    }
    if (start_year > end_year)
        emit log_line(inverted_range_line(start_year, start_month, end_year, end_month));

    rg_journal_run run;
    run.started_at = QDateTime::currentDateTime();
    run.start_year = start_year;
    run.start_month = start_month;
    run.end_year = end_year;
    run.end_month = end_month;
    run.period_days = period_days;
    run.nd = make_nd_value();
    run.period_count = periods.size();
    record_run(run);
    run_generation_ = generation_;
    run_.start(periods, in.show_all, run.nd, run_request(*address));
    return true;
}

void rg_search_desk::record_run(const rg_journal_run& run)
{
    journal_run_ = 0;
    if (!journal_)
        return;
    journal_run_ = journal_->begin_run(run, [this](qint64 id) {
        exported_runs_ << id;
        counted_runs_ << id;
    });
}

void rg_search_desk::stop_run()
{
    run_.stop();
}

bool rg_search_desk::can_retry() const
{
    return !run_.running() && run_.has_failures();
}

bool rg_search_desk::retry_failed()
{
    if (!can_retry())
        return false;
    const std::optional<portal_address> address = read_portal_address();
    if (!address)
        return false;
    // What is asked again, before the first of its lines.
    const auto& outcomes = run_.outcomes();
    qsizetype failed = 0;
    qsizetype first = -1;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i] && !outcomes[i]->succeeded() && failed++ == 0)
            first = qsizetype(i);
    }
    emit log_line(QStringLiteral("> 重试失败的周期：上次检索中失败的 %1 个周期，自 %2 起")
                      .arg(failed)
                      .arg(run_.periods().value(first).text));
    run_generation_ = generation_;
    return run_.retry_failed(make_nd_value(), run_request(*address));
}

bool rg_search_desk::can_go_on() const
{
    return !run_.running() && signed_in() && unfinished_.has_value();
}

QString rg_search_desk::go_on_text() const
{
    const QString plain = QStringLiteral("继续上次检索");
    if (!unfinished_)
        return plain;
    // Greyed before a sign-in: the menu says why.
    return QStringLiteral("%1（%2，已检索 %3 / %4%5）")
        .arg(plain, run_text(*unfinished_))
        .arg(unfinished_periods_.size())
        .arg(unfinished_->period_count)
        .arg(signed_in() ? QString() : QStringLiteral("；登录后可继续"));
}

bool rg_search_desk::go_on_with_unfinished(bool show_all)
{
    if (!can_go_on())
        return false;
    const std::optional<portal_address> address = read_portal_address();
    if (!address)
        return false;
    const rg_journal_run run = *std::exchange(unfinished_, std::nullopt);
    const QList<rg_journal_period> stored = std::exchange(unfinished_periods_, {});
    // The journal's range and period length, whatever the lists show.
    const QList<rg_period> periods = build_periods(run.start_year, run.start_month, run.end_year,
                                                   run.end_month, run.period_days);
    std::vector<std::optional<rg_period_outcome>> known(size_t(periods.size()));
    for (const rg_journal_period& p : stored) {
        if (p.index < 0 || p.index >= periods.size() || periods[p.index] != p.period)
            continue;
        rg_period_outcome outcome;
        outcome.period = periods[p.index];
        outcome.status_code = p.status_code;
        outcome.count = p.count;
        known[size_t(p.index)] = outcome;
    }
    emit log_line(QStringLiteral("> 继续上次检索：%1，已检索 %2 / %3 个周期")
                      .arg(run_text(run))
                      .arg(stored.size())
                      .arg(periods.size()));
    journal_run_ = run.id;
    if (!exported_runs_.contains(run.id))
        exported_runs_ << run.id;
    const bool counted = counted_runs_.contains(run.id);
    counted_runs_ << run.id;
    run_generation_ = generation_;
    run_.go_on(periods, std::move(known), counted, show_all, make_nd_value(),
               run_request(*address));
    return true;
}

void rg_search_desk::on_period_answered(qsizetype index, const rg_period_outcome& outcome)
{
    seen_outcomes_.append(outcome);
    if (!journal_ || journal_run_ == 0)
        return;
    const rg_query_dates dates = query_date_values(outcome.period);
    rg_journal_period period{journal_run_,        index,
                             outcome.period.text, dates.start_value,
                             dates.end_value,     outcome.status_code,
                             outcome.count,       QDateTime::currentDateTime(),
                             outcome.period};
    journal_->record_period(period);
}

void rg_search_desk::on_run_ended(bool stopped, const rg_run_tally& tally)
{
    if (journal_ && journal_run_ != 0) {
        journal_->end_run(journal_run_, stopped ? rg_run_end::stopped : rg_run_end::finished);
        // A stopped run is offered again; a finished one ends any offer.
        journal_->take_unfinished_run([this](const std::optional<rg_journal_run>& run,
                                             const QList<rg_journal_period>& periods) {
            unfinished_ = run;
            unfinished_periods_ = run ? periods : QList<rg_journal_period>();
            emit actions_changed();
        });
    }
    emit actions_changed();
    emit attention_wanted(stopped ? QStringLiteral("检索已停止") : QStringLiteral("检索结束"),
                          run_summary_line(tally).mid(2));
}

// --- the exports ------------------------------------------------------------

void rg_search_desk::clear_exports()
{
    seen_outcomes_.clear();
    exported_runs_.clear();
}

void rg_search_desk::write_csv(const QString& path)
{
    if (path.isEmpty() || closed_)
        return;
    if (!journal_ || journal_failure_told_) {
        if (!rg_whole_file::replace(path, period_outcomes_csv(seen_outcomes_),
                                    rg_whole_file::new_file_mode::by_umask))
            emit log_line(QStringLiteral("> 导出失败：") + QDir::toNativeSeparators(path));
        return;
    }
    export_exported_runs(rg_export_kind::csv, path);
}

void rg_search_desk::write_workbook(const QString& path)
{
    if (path.isEmpty() || closed_ || !journal_)
        return;
    export_exported_runs(rg_export_kind::workbook, path);
}

void rg_search_desk::export_exported_runs(rg_export_kind kind, const QString& path)
{
    rg_journal_export* exporting = export_runs(kind, exported_runs_, path);
    if (!exporting)
        return;
    connect(exporting, &rg_journal_export::finished, this,
            [this, kind, path](const rg_export_outcome& outcome) {
                const QString shown = QDir::toNativeSeparators(path);
                if (!outcome.unreadable.isEmpty())
                    emit log_line(QStringLiteral("> ") + export_left_out_text(outcome.unreadable));
                if (outcome.how == rg_export_outcome::end::too_many_rows)
                    emit log_line(QStringLiteral("> ") + workbook_too_large_text(outcome.rows));
                else if (outcome.how != rg_export_outcome::end::written)
                    emit log_line(QStringLiteral("> 导出失败：") + shown +
                                  (kind == rg_export_kind::csv || outcome.reason.isEmpty()
                                       ? QString()
                                       : QStringLiteral("（%1）").arg(outcome.reason)));
            });
}
