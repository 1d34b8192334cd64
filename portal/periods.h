#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <cstddef>

// A period is one stretch of days inside one month, shown and kept as its
// period text, e.g. "2024年5月1日 - 2024年5月8日". Each half is a date text.

struct rg_period_dates {
    QString start_date_text;
    QString end_date_text;
};

// One period as the list makes it: what code needs of its month or days is
// read here, never parsed back out of the text.
struct rg_period {
    int year = 0;
    int month = 0;
    int first_day = 0;
    int last_day = 0;
    QString text; // make_period_text of the above

    bool operator==(const rg_period& other) const
    {
        return year == other.year && month == other.month && first_day == other.first_day &&
               last_day == other.last_day;
    }
    bool operator!=(const rg_period& other) const { return !(*this == other); }
};

// What one of the window's lists offers: the numbers first..last, one item
// each, in order. The journal reads back only runs made of these choices.
struct rg_list_choice {
    int first;
    int last;

    constexpr bool holds(int number) const { return number >= first && number <= last; }
    // The number of the item at `index`; 0 for no item.
    constexpr int number_at(int index) const
    {
        return index >= 0 && index <= last - first ? first + index : 0;
    }
};

inline constexpr rg_list_choice year_choice{2020, 2027};
inline constexpr rg_list_choice month_choice{1, 12};
inline constexpr rg_list_choice period_days_choice{3, 7};

namespace rg_list_items_detail {
constexpr std::size_t digit_count(int number)
{
    std::size_t n = 1;
    for (; number >= 10; number /= 10)
        ++n;
    return n;
}
// "2020\n0\n…\n2027\n0" without its end.
constexpr std::size_t length(const rg_list_choice& choice)
{
    std::size_t n = 0;
    for (int number = choice.first; number <= choice.last; ++number)
        n += digit_count(number) + 3;
    return n - 1;
}
} // namespace rg_list_items_detail

// The list's item-list text as a drop-down list loads it: each item's text,
// then its value 0, one to a line ("3\n0\n4\n0\n5\n0\n6\n0\n7\n0").
template <const rg_list_choice& choice> constexpr auto list_items()
{
    using namespace rg_list_items_detail;
    std::array<char16_t, length(choice) + 1> text{};
    std::size_t at = 0;
    for (int number = choice.first; number <= choice.last; ++number) {
        if (at != 0)
            text[at++] = u'\n';
        std::size_t digits = digit_count(number);
        for (int rest = number; digits > 0; rest /= 10)
            text[at + --digits] = char16_t(u'0' + rest % 10);
        at += digit_count(number);
        text[at++] = u'\n';
        text[at++] = u'0';
    }
    return text;
}

// Gregorian; 0 for a year outside 100..9999 or a month outside 1..12.
int days_in_month(int year, int month);

// "2024年5月8日"
QString make_date_text(int year, int month, int day);
// "2024年5月1日 - 2024年5月8日"
QString make_period_text(int year, int month, int first_day, int end_day);

// The months from the start choice to the end choice, each cut into periods of
// p days whose end day is the next one's first day, the last ending on the
// month's last day. A p below 1 gives an empty list.
QStringList build_period_list(int start_year, int start_month, int end_year, int end_month, int p);
// The same list as values.
QList<rg_period> build_periods(int start_year, int start_month, int end_year, int end_month, int p);

// Split at the first " - "; a text without it gives two empty texts.
rg_period_dates split_period(const QString& period_text);

// "2024年5月8日" -> "2024-05-08"
QString to_query_date(const QString& date_text);

// Whether the date text names the last day of its month.
bool is_month_end(const QString& date_text);
