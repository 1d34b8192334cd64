#include "portal/periods.h"

#include "platform/leading_integer.h"

#include <algorithm>
#include <cstdint>

namespace {

const QString year_mark = QStringLiteral("年");
const QString month_mark = QStringLiteral("月");
const QString day_mark = QStringLiteral("日");
const QString period_separator = QStringLiteral(" - ");

// The years days_in_month knows.
constexpr int first_known_year = 100;
constexpr int last_known_year = 9999;

// A run's list has up to a thousand texts; one allocation per text keeps it cheap.
void append_decimal(QString& text, int value)
{
    char16_t digits[11];
    int at = 11;
    auto magnitude = value < 0 ? -std::int64_t(value) : std::int64_t(value);
    do {
        digits[--at] = char16_t(u'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        text += u'-';
    text.append(QStringView(digits + at, 11 - at));
}

void append_date_text(QString& text, int year, int month, int day)
{
    append_decimal(text, year);
    text += year_mark;
    append_decimal(text, month);
    text += month_mark;
    append_decimal(text, day);
    text += day_mark;
}

template <typename add_period> void walk_month(int year, int month, int p, add_period add)
{
    const int days = days_in_month(year, month);
    if (days == 0)
        return;
    // 64-bit so that a huge p cannot overflow 1 + k * p.
    for (std::int64_t first = 1; first < days; first += p) {
        const int end = int(std::min<std::int64_t>(days, first + p));
        add(year, month, int(first), end);
    }
}

// The months first..last of one year, only those that have days: a month
// or year of any int ends the walk at once.
template <typename add_period> void walk_year(int year, int first, int last, int p, add_period add)
{
    if (year < first_known_year || year > last_known_year)
        return;
    for (int month = std::max(first, 1); month <= std::min(last, 12); ++month)
        walk_month(year, month, p, add);
}

// The months of a range in the order the list takes them. A start year after
// the end year gives the start year's months from the start month on, then
// the end year's up to the end month.
template <typename add_period>
void walk_periods(int start_year, int start_month, int end_year, int end_month, int p,
                  add_period add)
{
    // p of 0 would repeat the first period of a month for ever.
    if (p < 1)
        return;
    if (start_year == end_year) {
        walk_year(start_year, start_month, end_month, p, add);
        return;
    }
    walk_year(start_year, start_month, 12, p, add);
    // Only the years days_in_month knows are walked, whatever the range.
    const std::int64_t first_year =
        std::max<std::int64_t>(std::int64_t(start_year) + 1, first_known_year);
    const std::int64_t last_year =
        std::min<std::int64_t>(std::int64_t(end_year) - 1, last_known_year);
    for (std::int64_t year = first_year; year <= last_year; ++year)
        walk_year(int(year), 1, 12, p, add);
    walk_year(end_year, 1, end_month, p, add);
}

} // namespace

int days_in_month(int year, int month)
{
    static constexpr int common_year[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < first_known_year || year > last_known_year || month < 1 || month > 12)
        return 0;
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0))
        return 29;
    return common_year[month - 1];
}

QString make_date_text(int year, int month, int day)
{
    QString text;
    text.reserve(16);
    append_date_text(text, year, month, day);
    return text;
}

QString make_period_text(int year, int month, int first_day, int end_day)
{
    QString text;
    text.reserve(32);
    append_date_text(text, year, month, first_day);
    text += period_separator;
    append_date_text(text, year, month, end_day);
    return text;
}

QStringList build_period_list(int start_year, int start_month, int end_year, int end_month, int p)
{
    QStringList periods;
    walk_periods(start_year, start_month, end_year, end_month, p,
                 [&](int year, int month, int first, int end) {
                     periods.append(make_period_text(year, month, first, end));
                 });
    return periods;
}

QList<rg_period> build_periods(int start_year, int start_month, int end_year, int end_month, int p)
{
    QList<rg_period> periods;
    walk_periods(
        start_year, start_month, end_year, end_month, p,
        [&](int year, int month, int first, int end) {
            periods.append({year, month, first, end, make_period_text(year, month, first, end)});
        });
    return periods;
}

rg_period_dates split_period(const QString& period_text)
{
    const qsizetype at = period_text.indexOf(period_separator);
    if (at < 0)
        return {};
    return {period_text.left(at), period_text.mid(at + period_separator.size())};
}

QString to_query_date(const QString& date_text)
{
    QString text = date_text;
    for (int digit = 1; digit <= 9; ++digit) {
        const QString d = QString::number(digit);
        text.replace(year_mark + d + month_mark, year_mark + u'0' + d + month_mark);
    }
    for (int digit = 1; digit <= 9; ++digit) {
        const QString d = QString::number(digit);
        text.replace(month_mark + d + day_mark, month_mark + u'0' + d + day_mark);
    }
    text.replace(year_mark, QStringLiteral("-"));
    text.replace(month_mark, QStringLiteral("-"));
    text.remove(day_mark);
    return text;
}

bool is_month_end(const QString& date_text)
{
    const qsizetype y = date_text.indexOf(year_mark);
    const qsizetype m = y < 0 ? -1 : date_text.indexOf(month_mark, y + 1);
    const qsizetype d = m < 0 ? -1 : date_text.indexOf(day_mark, m + 1);
    if (d < 0)
        return false;
    const int year = leading_integer(date_text.left(y));
    const int month = leading_integer(date_text.mid(y + 1, m - y - 1));
    const int day = leading_integer(date_text.mid(m + 1, d - m - 1));
    const int days = days_in_month(year, month);
    // No valid month has a day 0, so a text that is no date is never a month end.
    return days != 0 && day == days;
}
