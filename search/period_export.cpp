#include "search/period_export.h"

#include "search/periods.h"

namespace {

// Quoted only when it has to be: a comma, a quote or a line break.
QString csv_field(const QString& text)
{
    if (!text.contains(u',') && !text.contains(u'"') && !text.contains(u'\r') &&
        !text.contains(u'\n'))
        return text;
    QString quoted = text;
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

} // namespace

QByteArray period_outcomes_csv(const QList<rg_period_outcome>& outcomes)
{
    QString csv;
    append_row(csv, {QStringLiteral("开始日期"), QStringLiteral("结束日期"),
                     QStringLiteral("工单数"), QStringLiteral("状态"), QStringLiteral("结果")});
    for (const rg_period_outcome& o : outcomes) {
        const rg_period_dates dates = split_period(o.period_text);
        append_row(csv,
                   {dates.start_date_text, dates.end_date_text,
                    o.count ? QString::number(*o.count) : QString(), QString::number(o.status_code),
                    o.count ? QStringLiteral("成功") : QStringLiteral("失败")});
    }
    return "\xEF\xBB\xBF" + csv.toUtf8();
}
