#pragma once

#include "platform/http_client.h"

#include <QString>

#include <cstdint>

// order_total + count, saturated at the 32-bit bounds.
std::int32_t add_to_total(std::int32_t total, std::int32_t count);

// Whether a count answered with status 200 gets a count line.
bool count_line_wanted(bool show_all, std::int32_t count);

// What one run has done so far. The sum is wide: a run's counts never wrap.
struct rg_run_tally {
    qsizetype succeeded = 0;
    qsizetype failed = 0;
    std::int64_t order_sum = 0;
    qsizetype unanswered = 0; // periods of the run never answered (a stop came first)
};

// Log lines, without line end.
QString count_line(const QString& period_text, std::int32_t count);
QString failure_line(std::int32_t status_code, const QString& period_text);
// "> 本次检索：共 N 个周期，成功 S 个，失败 F 个，工单数 T"; a run with
// periods left unanswered reads "> 本次检索（已停止）：共 N 个周期，已检索 A 个，…".
QString run_summary_line(const rg_run_tally& tally);

// Label texts. period_index counts from 0.
QString period_count_text(qsizetype period_count);
QString progress_count_text(qsizetype period_index, qsizetype period_count);
// "3 / 9" for 3 periods answered.
QString answered_count_text(qsizetype answered, qsizetype period_count);
QString progress_text(const QString& period_text);
QString search_end_text();
QString search_stopped_text();
// The time a run still needs: "剩余约 40 秒" under a minute, "剩余约 25 分 5 秒"
// from a minute on; a part of a second counts as a whole one.
QString time_left_text(qint64 milliseconds);
// A run that waits for the operator to sign in again, and why.
QString sign_in_expired_line(const QString& period_text);
// ... because PortalUrl now names another origin than the session's.
QString new_address_wait_line(const QString& period_text);
QString session_check_failed_line(const QString& reason);
QString waiting_for_sign_in_text();
// A run that waits for the portal to answer again.
QString portal_unreachable_line(const QString& period_text);
QString waiting_for_portal_text();
// Why the portal could not be asked, in words the operator can act on; empty
// for a reason that tells nothing (a broken transfer, say). `ca_file` is the
// CaFile in use, if any.
QString failure_reason_line(rg_transfer_failure failure, const QString& ca_file);

// The kinds of a failed query that each have their reason line, told once
// per run and kind.
enum class rg_failure_kind {
    none, // nothing the operator could act on
    certificate_not_trusted,
    host_not_found,
    connection_refused,
    timed_out,
    over_size,
    dropped,       // the connection ended before the status line
    portal_error,  // 5xx
    not_permitted, // 401 or 403 while the check still finds the user signed in
    query_refused, // other 4xx
    no_count,      // a 200 answer without a count, whole or broken off
};
rg_failure_kind failure_kind(std::int32_t status_code, rg_transfer_failure failure);
QString failure_reason_line(rg_failure_kind kind, std::int32_t status_code, const QString& ca_file);
QString order_total_text(std::int32_t order_total);
