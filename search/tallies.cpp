/*
 * Builds the lines and labels that tell the operator how a search goes, and sorts failed queries
 * into kinds. The functions keep no state between calls, so each can be called at any time. For a
 * failed query the work takes two steps: failure_kind weighs the transfer failure against the HTTP
 * status and returns one kind, and failure_reason_line then words that kind. Kinds that stem from
 * the transfer itself go on to the overload for transfer failures. An empty reason means that
 * there is nothing to tell.
 */
#include "search/tallies.h"

#include <QDir>

#include <algorithm>
#include <climits>

std::int32_t add_to_total(std::int32_t total, std::int32_t count)
{
    // The sum is taken in 64 bits, where it cannot overflow: 2147483647 + 1 is 2147483648, which
    // the clamp brings back to 2147483647, so the cast to 32 bits loses nothing.
    return std::int32_t(
        std::clamp<std::int64_t>(std::int64_t(total) + count, INT32_MIN, INT32_MAX));
}

bool count_line_wanted(bool show_all, std::int32_t count)
{
    return show_all || count > 0;
}

QString count_line(const QString& period_text, std::int32_t count)
{
    return QStringLiteral("> ") + period_text + QStringLiteral("    -> ") + QString::number(count);
}

QString failure_line(std::int32_t status_code, const QString& period_text)
{
    return u'[' + QString::number(status_code) + QStringLiteral("] ") + period_text +
           QStringLiteral("    -> 获取失败！");
}

QString run_summary_line(const rg_run_tally& tally)
{
    // The total is the sum of all three tallies here: 3 succeeded, 1 failed and 5 unanswered read
    // as 9 periods, 4 of them searched. Each arg() fills the lowest marker still open, so the
    // calls must keep the order of %1 to %5.
    if (tally.unanswered > 0)
        return QStringLiteral("> 本次检索（已停止）：共 %1 个周期，已检索 %2 个，成功 %3 个，失败 "
                              "%4 个，工单数 %5")
            .arg(tally.succeeded + tally.failed + tally.unanswered)
            .arg(tally.succeeded + tally.failed)
            .arg(tally.succeeded)
            .arg(tally.failed)
            .arg(tally.order_sum);
    return QStringLiteral("> 本次检索：共 %1 个周期，成功 %2 个，失败 %3 个，工单数 %4")
        .arg(tally.succeeded + tally.failed)
        .arg(tally.succeeded)
        .arg(tally.failed)
        .arg(tally.order_sum);
}

QString period_count_text(qsizetype period_count)
{
    return QStringLiteral("总数据：") + QString::number(period_count);
}

QString progress_count_text(qsizetype period_index, qsizetype period_count)
{
    // Index 0 of 9 reads "1 / 9". The answered count below is already a count and gets no such
    // step.
    return QString::number(period_index + 1) + QStringLiteral(" / ") +
           QString::number(period_count);
}

QString answered_count_text(qsizetype answered, qsizetype period_count)
{
    return QString::number(answered) + QStringLiteral(" / ") + QString::number(period_count);
}

QString progress_text(const QString& period_text)
{
    return QStringLiteral("> ") + period_text;
}

QString search_end_text()
{
    return QStringLiteral("> 检索结束");
}

QString search_stopped_text()
{
    return QStringLiteral("> 检索已停止");
}

QString time_left_text(qint64 milliseconds)
{
    // A negative time becomes 0 first. Adding 999 rounds up, and this happens before the form is
    // chosen: 59001 ms is 60 seconds and so reads as 1 minute 0 seconds, not as 60 seconds.
    const qint64 seconds = (std::max<qint64>(milliseconds, 0) + 999) / 1000;
    if (seconds < 60)
        return QStringLiteral("剩余约 %1 秒").arg(seconds);
    return QStringLiteral("剩余约 %1 分 %2 秒").arg(seconds / 60).arg(seconds % 60);
}

QString sign_in_expired_line(const QString& period_text)
{
    return QStringLiteral("> 登录已失效：请重新登录，检索将从 %1 起继续").arg(period_text);
}

QString new_address_wait_line(const QString& period_text)
{
    return QStringLiteral("> 在新的门户地址登录后，检索将从 %1 起继续").arg(period_text);
}

QString session_check_failed_line(const QString& reason)
{
    return QStringLiteral("> 登录状态检查失败（%1），继续等待登录").arg(reason);
}

QString waiting_for_sign_in_text()
{
    return QStringLiteral("> 等待重新登录…");
}

QString portal_unreachable_line(const QString& period_text)
{
    return QStringLiteral("> 门户无法连接：检索暂停，连接恢复后将从 %1 起继续").arg(period_text);
}

QString waiting_for_portal_text()
{
    return QStringLiteral("> 等待门户恢复…");
}

QString failure_reason_line(rg_transfer_failure failure, const QString& ca_file)
{
    switch (failure) {
    case rg_transfer_failure::certificate_not_trusted:
        // The path is put in by the last arg() call, so a "%1" within it stays as it is.
        return ca_file.isEmpty()
                   ? QStringLiteral("> 原因：门户的证书不受信任（未设置 CaFile，只用系统的证书库）")
                   : QStringLiteral("> 原因：门户的证书不受信任（CaFile：%1）")
                         .arg(QDir::toNativeSeparators(ca_file));
    case rg_transfer_failure::host_not_found:
        return QStringLiteral("> 原因：找不到门户的主机名，请检查 PortalUrl");
    case rg_transfer_failure::connection_refused:
        return QStringLiteral("> 原因：门户拒绝连接，请检查 PortalUrl 的端口，或门户是否在运行");
    case rg_transfer_failure::timed_out:
        return QStringLiteral("> 原因：门户在时限内没有应答");
    case rg_transfer_failure::over_size:
        return QStringLiteral("> 原因：门户的应答超过了大小上限");
    // Both leave the switch for the empty text. There is no default label, so a compiler that
    // warns of unhandled enumerators can point here when one is added.
    case rg_transfer_failure::none:
    case rg_transfer_failure::other:
        break;
    }
    return {};
}

rg_failure_kind failure_kind(std::int32_t status_code, rg_transfer_failure failure)
{
    // A failure with a name of its own wins over any status: timed_out with status 500 stays
    // timed_out. Only none and other go on to the status.
    switch (failure) {
    case rg_transfer_failure::certificate_not_trusted:
        return rg_failure_kind::certificate_not_trusted;
    case rg_transfer_failure::host_not_found:
        return rg_failure_kind::host_not_found;
    case rg_transfer_failure::connection_refused:
        return rg_failure_kind::connection_refused;
    case rg_transfer_failure::timed_out:
        return rg_failure_kind::timed_out;
    case rg_transfer_failure::over_size:
        return rg_failure_kind::over_size;
    case rg_transfer_failure::none:
    case rg_transfer_failure::other:
        break;
    }
    // The status says more than a transfer that broke after it.
    if (status_code >= 500 && status_code <= 599)
        return rg_failure_kind::portal_error;
    // This must come before the 4xx range, which holds 401 and 403 too and would make them
    // query_refused.
    if (status_code == 401 || status_code == 403)
        return rg_failure_kind::not_permitted;
    if (status_code >= 400 && status_code <= 499)
        return rg_failure_kind::query_refused;
    // A status line arrived: what broke after it left the answer without a count.
    if (status_code == 0 && failure == rg_transfer_failure::other)
        return rg_failure_kind::dropped;
    // A 200 ends here with failure none as well, so call this only for a query already known to
    // have failed; a good answer would also be taken for one without a count.
    if (status_code == 200)
        return rg_failure_kind::no_count;
    // What is left, such as status 302 or status 0 with failure none, gets no reason line.
    return rg_failure_kind::none;
}

QString failure_reason_line(rg_failure_kind kind, std::int32_t status_code, const QString& ca_file)
{
    // A failure that asking again later may mend says so.
    const QString retry_may_mend = QStringLiteral("，可稍后重试失败的周期");
    // Transfer kinds borrow their sentence from the other overload, so its wording stands in one
    // place; this one adds the retry hint where it applies.
    switch (kind) {
    case rg_failure_kind::certificate_not_trusted:
        return failure_reason_line(rg_transfer_failure::certificate_not_trusted, ca_file);
    case rg_failure_kind::host_not_found:
        return failure_reason_line(rg_transfer_failure::host_not_found, ca_file);
    case rg_failure_kind::connection_refused:
        return failure_reason_line(rg_transfer_failure::connection_refused, ca_file) +
               retry_may_mend;
    case rg_failure_kind::timed_out:
        return failure_reason_line(rg_transfer_failure::timed_out, ca_file) + retry_may_mend;
    case rg_failure_kind::over_size:
        return failure_reason_line(rg_transfer_failure::over_size, ca_file);
    case rg_failure_kind::dropped:
        return QStringLiteral("> 原因：连接在应答前中断") + retry_may_mend;
    case rg_failure_kind::portal_error:
        return QStringLiteral("> 原因：门户出错（HTTP %1）").arg(status_code) + retry_may_mend;
    case rg_failure_kind::not_permitted:
        return QStringLiteral("> 原因：门户拒绝了查询（HTTP %1）：此账号可能无权查询工单")
            .arg(status_code);
    case rg_failure_kind::query_refused:
        return QStringLiteral("> 原因：门户拒绝了查询（HTTP %1），请检查 PortalUrl")
            .arg(status_code);
    case rg_failure_kind::no_count:
        return QStringLiteral("> 原因：门户的应答中没有工单数");
    case rg_failure_kind::none:
        break;
    }
    return {};
}

QString order_total_text(std::int32_t order_total)
{
    return QStringLiteral("工单数：") + QString::number(order_total);
}
