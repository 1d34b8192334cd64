/*
 * Builds a finished run and its periods in memory, with no database, so that tests have known rows
 * to compare or show. The run's totals are added up in the same loop that makes the periods, so
 * they agree with the list. The values depend on the arguments alone: the same call gives the same
 * sample.
 */
#pragma once

#include "portal/periods.h"
#include "journal/run_journal.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QTime>

#include <optional>

namespace vex_test {

// A run of the journal and its periods, as the journal reads them back: the
// months from start to end cut into periods of `days`, each counting
// (index * 7) % 23, except the periods in `failed` (status 0, no count).
struct journal_sample {
    rg_journal_run run;
    QList<rg_journal_period> periods;
};

inline journal_sample make_journal_sample(qint64 id, int start_year, int start_month, int end_year,
                                          int end_month, int days,
                                          const QList<qsizetype>& failed = {})
{
    journal_sample sample;
    rg_journal_run& run = sample.run;
    run.id = id;
    // Each id starts an hour after the one before: id 2 starts two hours after 09:30:15.
    run.started_at = QDateTime(QDate(2024, 4, 2), QTime(9, 30, 15)).addSecs(id * 3600);
    run.start_year = start_year;
    run.start_month = start_month;
    run.end_year = end_year;
    run.end_month = end_month;
    run.period_days = days;
    run.end = rg_run_end::finished;
    const QList<rg_period> list = build_periods(start_year, start_month, end_year, end_month, days);
    run.period_count = list.size();
    for (qsizetype index = 0; index < list.size(); ++index) {
        rg_journal_period period;
        period.run_id = id;
        period.index = index;
        period.period_text = list[index].text;
        period.period = list[index];
        const rg_period_dates dates = split_period(period.period_text);
        period.start_value = to_query_date(dates.start_date_text) + QStringLiteral(" 00:00:00");
        // A period that closes its month runs to the last second of that day; one that ends
        // earlier in the month stops at midnight, as its end date begins.
        period.end_value = to_query_date(dates.end_date_text) + (is_month_end(dates.end_date_text)
                                                                     ? QStringLiteral(" 23:59:59")
                                                                     : QStringLiteral(" 00:00:00"));
        period.answered_at = run.started_at.addSecs(6 * index);
        if (failed.contains(index)) {
            period.status_code = 0;
            ++run.failed;
        } else {
            period.status_code = 200;
            // Index 4 counts 28 % 23 = 5, and index 0 counts 0, so an answered period without
            // orders is in the sample too.
            period.count = std::int32_t((index * 7) % 23);
            run.order_sum += *period.count;
            ++run.succeeded;
        }
        sample.periods.append(period);
    }
    return sample;
}

} // namespace vex_test
