#pragma once

#include <QList>
#include <QString>
#include <QStringList>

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
