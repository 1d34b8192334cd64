#include "portal/order_query.h"

#include "portal/periods.h"

#include <QDateTime>
#include <QTimeZone>

#include <algorithm>
#include <utility>

namespace {

constexpr double day_value_min = -657434;      // 100-01-01
constexpr double day_value_max = 2958465;      // 9999-12-31
constexpr double unix_epoch_day_value = 25569; // 1970-01-01
constexpr double day_span_limit = 3615897;
constexpr double ms_per_day = 24.0 * 60 * 60 * 1000;

const QDate day_value_origin(1899, 12, 30);

const QString day_start = QStringLiteral("00:00:00");
const QString day_end = QStringLiteral("23:59:59");

struct date_and_time {
    QString date;
    QString time;
};

using query_dates = std::pair<date_and_time, date_and_time>;

// The last period of a month must reach the month's final second.
query_dates dates_from_text(const QString& period_text)
{
    const rg_period_dates dates = split_period(period_text);
    return {{to_query_date(dates.start_date_text), day_start},
            {to_query_date(dates.end_date_text),
             is_month_end(dates.end_date_text) ? day_end : day_start}};
}

void append_two_digits(QString& text, int value)
{
    if (value < 10)
        text += u'0';
    text += QString::number(value);
}

// "2024-05-08", as to_query_date writes it for the period's own text.
QString query_date(int year, int month, int day)
{
    QString text = QString::number(year) + u'-';
    append_two_digits(text, month);
    text += u'-';
    append_two_digits(text, day);
    return text;
}

query_dates dates_from_value(const rg_period& period)
{
    const bool month_end = period.last_day == days_in_month(period.year, period.month);
    return {
        {query_date(period.year, period.month, period.first_day), day_start},
        {query_date(period.year, period.month, period.last_day), month_end ? day_end : day_start}};
}

// Only the time is escaped: the date goes as to_query_date wrote it.
QString body_value(const date_and_time& value)
{
    return value.date + u'+' + QString(value.time).replace(u':', QStringLiteral("%3A"));
}

} // namespace

QString order_count_url(const QString& portal_base_url)
{
    return portal_base_url + QLatin1String(order_count_path);
}

std::int64_t nd_value_at(const QDate& local_date, const QTime& local_time, int bias_minutes)
{
    double day_value = double(day_value_origin.daysTo(local_date)) +
                       local_time.msecsSinceStartOfDay() / ms_per_day;
    day_value = std::clamp(day_value, day_value_min, day_value_max);
    const double span =
        std::clamp(day_value - unix_epoch_day_value, -day_span_limit, day_span_limit);
    const auto local_ms = static_cast<std::int64_t>(span * ms_per_day + 0.5);
    return local_ms + std::int64_t(60000) * bias_minutes;
}

QString make_nd_value()
{
    const QDateTime now = QDateTime::currentDateTime();
    // Base bias only: the daylight-saving part is deliberately left out.
    const int bias_minutes = -QTimeZone::systemTimeZone().standardTimeOffset(now) / 60;
    return QString::number(nd_value_at(now.date(), now.time(), bias_minutes));
}

namespace {

rg_query_dates date_values(const query_dates& dates)
{
    const auto& [start, end] = dates;
    return {start.date + u' ' + start.time, end.date + u' ' + end.time};
}

QString query_body(const query_dates& dates, const QString& nd)
{
    const auto& [start, end] = dates;
    const QString start_value = body_value(start);
    const QString end_value = body_value(end);

    // In the order the portal's own page sends them; values go as they stand.
    const std::pair<const char*, QString> parameters[] = {
        {"_search", QStringLiteral("false")},
        {"nd", nd},
        {"rows", QStringLiteral("20")},
        {"page", QStringLiteral("1")},
        {"sidx", QString()},
        {"sord", QStringLiteral("desc")},
        {"needCount", QStringLiteral("true")},
        {"grid_filter_codefilterTypeSeparatorlike", QString()},
        {"grid_filter_startTimefilterTypeSeparatorlike", start_value},
        {"grid_filter_endTimefilterTypeSeparatorlike", end_value},
        {"grid_filter_vehiclePlatefilterTypeSeparatorlike", QString()},
        {"grid_filter_createProvincefilterTypeSeparatorlike", QString()},
        {"grid_filter_orgLevelfilterTypeSeparatorlike", QString()},
        {"grid_filter_createOrgfilterTypeSeparatorlike", QString()},
        {"grid_filter_escapeCodeOnefilterTypeSeparatorlike", QString()},
        {"grid_filter_escapeCodefilterTypeSeparatorlike", QString()},
        {"grid_filter_rollbackOrderfilterTypeSeparatorlike", QStringLiteral("0")},
        {"grid_filter_vehicleColorfilterTypeSeparatorlike", QString()},
        {"grid_filter_offlinePayfilterTypeSeparatorlike", QString()},
    };
    QString query;
    for (const auto& [name, value] : parameters) {
        if (!query.isEmpty())
            query += u'&';
        query += QLatin1String(name) + u'=' + value;
    }
    return query;
}

} // namespace

rg_query_dates query_date_values(const QString& period_text)
{
    return date_values(dates_from_text(period_text));
}

rg_query_dates query_date_values(const rg_period& period)
{
    return date_values(dates_from_value(period));
}

QString build_order_count_query(const QString& period_text, const QString& nd)
{
    return query_body(dates_from_text(period_text), nd);
}

QString build_order_count_query(const rg_period& period, const QString& nd)
{
    return query_body(dates_from_value(period), nd);
}
