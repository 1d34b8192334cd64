#pragma once

#include "portal/periods.h"
#include "journal/run_journal.h"
#include "tests/support/hang_guard.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QTest>
#include <QTime>

#include <optional>

namespace vex_test {

// A run written into a real journal through the calls the main window makes:
// begun, one outcome per period of the months from start to end in periods
// of `days`, each counting index + 1 except the periods in `failed` (status
// 0, no count), then ended as finished. The journal's id, once it has all of
// it written; nothing when it does not answer.
inline std::optional<qint64> write_journal_run(rg_run_journal& journal, int start_year,
                                               int start_month, int end_year, int end_month,
                                               int days, const QList<qsizetype>& failed,
                                               int wait_ms = vex_test::hang_guard_ms)
{
    const QStringList texts = build_period_list(start_year, start_month, end_year, end_month, days);
    rg_journal_run run;
    run.started_at = QDateTime(QDate(2024, 4, 2), QTime(9, 30, 15));
    run.start_year = start_year;
    run.start_month = start_month;
    run.end_year = end_year;
    run.end_month = end_month;
    run.period_days = days;
    run.nd = QStringLiteral("2024");
    run.period_count = texts.size();
    qint64 id = 0;
    journal.begin_run(run, [&id](qint64 started) { id = started; });
    if (!QTest::qWaitFor([&] { return id != 0; }, wait_ms))
        return std::nullopt;
    for (qsizetype index = 0; index < texts.size(); ++index) {
        rg_journal_period period;
        period.run_id = id;
        period.index = index;
        period.period_text = texts[index];
        period.answered_at = run.started_at.addSecs(6 * index);
        if (failed.contains(index)) {
            period.status_code = 0;
        } else {
            period.status_code = 200;
            period.count = std::int32_t(index + 1);
        }
        journal.record_period(period);
    }
    journal.end_run(id, rg_run_end::finished);
    bool written = false;
    journal.flush([&written] { written = true; });
    if (!QTest::qWaitFor([&] { return written; }, wait_ms))
        return std::nullopt;
    return id;
}

} // namespace vex_test
