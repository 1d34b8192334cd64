#pragma once

#include "journal/run_journal.h"
#include "portal/order_count_answer.h"

#include <QByteArray>
#include <QList>

// The periods as a spreadsheet reads them: a header row, then one row per
// period (start date, end date, count or empty, status, "成功"/"失败"), UTF-8
// with a byte order mark and CR LF line ends.
QByteArray period_outcomes_csv(const QList<rg_period_outcome>& outcomes);

struct rg_journal_run_periods {
    rg_journal_run run;
    QList<rg_journal_period> periods;
};

// The journal's periods, run after run: each row names its run (id, start
// time) and the period (text, the query's two date values as date and time,
// count or empty, status, "成功"/"失败"); UTF-8 with a byte order mark and
// CR LF line ends, like period_outcomes_csv.
QByteArray journal_periods_csv(const QList<rg_journal_run_periods>& runs);
// The same a part at a time: the byte order mark and header row, then each
// run's rows.
QByteArray journal_csv_head();
QByteArray journal_csv_rows(const rg_journal_run& run, const QList<rg_journal_period>& periods);

// "检索记录 5、7 无法读取，未导出"
QString export_left_out_text(const QList<qint64>& run_ids);

// "2024年1月 - 2024年3月"
QString run_range_text(const rg_journal_run& run);
// "检索记录 3：2024年1月 - 2024年3月，周期 7 天"
QString run_title_text(const rg_journal_run& run);
