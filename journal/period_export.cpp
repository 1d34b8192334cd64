/*
 * Turns period outcomes and journal runs into CSV bytes, and runs into short texts for people.
 * Rows are gathered in a QString through append_row, which quotes fields as needed, and become
 * UTF-8 at the end. The journal's table is split into a head and rows, so that a caller can write
 * it run by run; journal_periods_csv joins the same parts in memory.
 */
#include "journal/period_export.h"

#include "portal/order_query.h"
#include "portal/periods.h"

namespace {

// Quoted only when it has to be: a comma, a quote or a line break.
QString csv_field(const QString& text)
{
    if (!text.contains(u',') && !text.contains(u'"') && !text.contains(u'\r') &&
        !text.contains(u'\n'))
        return text;
    QString quoted = text;
    // Inner quotes are doubled before the outer pair is added, or that pair would be doubled too:
    // a"b becomes "a""b".
    quoted.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

void append_row(QString& csv, const QStringList& fields)
{
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i > 0)
            csv += u',';
        csv += csv_field(fields[i]);
    }
    csv += QStringLiteral("\r\n");
}

// Tests whether there is a count, not its value: a period that counted 0 orders still succeeded.
QString result_text(const std::optional<std::int32_t>& count)
{
    return count ? QStringLiteral("成功") : QStringLiteral("失败");
}

QByteArray utf8_with_bom(const QString& csv)
{
    // Without the mark a spreadsheet program may read the Chinese text in a local code page.
    return "\xEF\xBB\xBF" + csv.toUtf8();
}

} // namespace

QByteArray period_outcomes_csv(const QList<rg_period_outcome>& outcomes)
{
    QString csv;
    append_row(csv, {QStringLiteral("开始日期"), QStringLiteral("结束日期"),
                     QStringLiteral("工单数"), QStringLiteral("状态"), QStringLiteral("结果")});
    for (const rg_period_outcome& o : outcomes) {
        const rg_period& p = o.period;
        append_row(csv, {make_date_text(p.year, p.month, p.first_day),
                         make_date_text(p.year, p.month, p.last_day),
                         o.count ? QString::number(*o.count) : QString(),
                         QString::number(o.status_code), result_text(o.count)});
    }
    return utf8_with_bom(csv);
}

QByteArray journal_csv_head()
{
    QString csv;
    append_row(csv,
               {QStringLiteral("检索编号"), QStringLiteral("检索开始时间"), QStringLiteral("周期"),
                QStringLiteral("查询起始时间"), QStringLiteral("查询结束时间"),
                QStringLiteral("工单数"), QStringLiteral("状态"), QStringLiteral("结果")});
    return utf8_with_bom(csv);
}

QByteArray journal_csv_rows(const rg_journal_run& run, const QList<rg_journal_period>& periods)
{
    QString csv;
    const QString run_id = QString::number(run.id);
    // Shown in this machine's time zone; a run without a valid start time gets an empty field.
    const QString started =
        run.started_at.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    for (const rg_journal_period& p : periods) {
        rg_query_dates dates{p.start_value, p.end_value};
        // Stored query values win. They are worked out from the period only when both are empty; a
        // single empty one is exported as it is.
        if (dates.start_value.isEmpty() && dates.end_value.isEmpty())
            dates = query_date_values(p.period);
        append_row(csv, {run_id, started, p.period_text, dates.start_value, dates.end_value,
                         p.count ? QString::number(*p.count) : QString(),
                         QString::number(p.status_code), result_text(p.count)});
    }
    // No byte order mark here: these bytes follow the head, and a mark would end up inside a run
    // id.
    return csv.toUtf8();
}

QByteArray journal_periods_csv(const QList<rg_journal_run_periods>& runs)
{
    QByteArray csv = journal_csv_head();
    for (const rg_journal_run_periods& r : runs)
        csv += journal_csv_rows(r.run, r.periods);
    return csv;
}

QString export_left_out_text(const QList<qint64>& run_ids)
{
    QStringList ids;
    for (const qint64 id : run_ids)
        ids << QString::number(id);
    return QStringLiteral("检索记录 %1 无法读取，未导出").arg(ids.join(u'、'));
}

QString run_range_text(const rg_journal_run& run)
{
    // Each arg call fills the lowest-numbered marker left, so the calls must keep the order of the
    // markers.
    return QStringLiteral("%1年%2月 - %3年%4月")
        .arg(run.start_year)
        .arg(run.start_month)
        .arg(run.end_year)
        .arg(run.end_month);
}

QString run_title_text(const rg_journal_run& run)
{
    return QStringLiteral("检索记录 %1：%2，周期 %3 天")
        .arg(run.id)
        .arg(run_range_text(run))
        .arg(run.period_days);
}
