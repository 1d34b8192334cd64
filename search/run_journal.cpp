#include "search/run_journal.h"

#include "search/periods.h"

#include <QRegularExpression>

#include <map>
#include <utility>

QList<rg_month_total> month_totals(const QList<rg_journal_period>& periods)
{
    static const QRegularExpression start_date(QStringLiteral("^(\\d+)年(\\d+)月"));
    std::map<std::pair<int, int>, rg_month_total> by_month;
    for (const rg_journal_period& period : periods) {
        const QRegularExpressionMatch match =
            start_date.match(split_period(period.period_text).start_date_text);
        if (!match.hasMatch())
            continue;
        const int year = match.captured(1).toInt();
        const int month = match.captured(2).toInt();
        rg_month_total& total = by_month[{year, month}];
        total.year = year;
        total.month = month;
        ++total.periods;
        if (period.count)
            total.count += *period.count;
        else
            ++total.failed;
    }
    QList<rg_month_total> totals;
    totals.reserve(qsizetype(by_month.size()));
    for (const auto& [month, total] : by_month)
        totals.append(total);
    return totals;
}
