#include "portal/order_query.h"
#include "portal/periods.h"

#include "tests/fuzz/fuzz_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace {

void check_date_text(const QString& date_text)
{
    const QString query_date = to_query_date(date_text);
    // Each mark becomes at most one '-' and one inserted '0'.
    FUZZ_CHECK(query_date.size() <= date_text.size() * 2);
    FUZZ_CHECK(!query_date.contains(u'年') && !query_date.contains(u'月') &&
               !query_date.contains(u'日'));
    is_month_end(date_text);
}

int int_at(const std::uint8_t* data)
{
    return int(std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8 | std::uint32_t(data[2]) << 16 |
               std::uint32_t(data[3]) << 24);
}

bool in_choice(const rg_period& v, int start_year, int start_month, int end_year, int end_month)
{
    if (start_year == end_year)
        return v.year == start_year && v.month >= start_month && v.month <= end_month;
    return (v.year == start_year && v.month >= start_month) ||
           (v.year == end_year && v.month <= end_month) ||
           (v.year > start_year && v.year < end_year);
}

// A choice of any five ints: the list ends, and holds only periods of the
// choice's months that have days. Years of any int when the byte before the
// five ints is 0; else years near the lists', so that most inputs walk some.
void check_period_list(const std::uint8_t* data, bool any_years)
{
    const auto year_at = [&](const std::uint8_t* at) {
        return any_years ? int_at(at) : 2018 + int(std::uint32_t(int_at(at)) % 12);
    };
    const int start_year = year_at(data);
    const int start_month = int_at(data + 4);
    const int end_year = year_at(data + 8);
    const int end_month = int_at(data + 12);
    int p = int_at(data + 16);
    // Many years make long lists: correct, but slow for one input (the
    // whole calendar is the unit test's).
    const std::int64_t years =
        std::min<std::int64_t>(end_year, 9999) - std::max<std::int64_t>(start_year, 100);
    if (years > 40)
        return;
    if (years > 2 && p >= 1 && p < 7)
        p = 7;
    const QList<rg_period> values = build_periods(start_year, start_month, end_year, end_month, p);
    const QStringList texts = build_period_list(start_year, start_month, end_year, end_month, p);
    FUZZ_CHECK(texts.size() == values.size());
    for (qsizetype i = 0; i < values.size(); ++i) {
        const rg_period& v = values[i];
        FUZZ_CHECK(v.text == texts[i]);
        FUZZ_CHECK(v.text == make_period_text(v.year, v.month, v.first_day, v.last_day));
        const int days = days_in_month(v.year, v.month);
        FUZZ_CHECK(days != 0 && v.first_day >= 1 && v.first_day < v.last_day &&
                   v.last_day <= days && std::int64_t(v.last_day) - v.first_day <= p);
        FUZZ_CHECK(in_choice(v, start_year, start_month, end_year, end_month));
        // A run asks by the value: the same query its text gives.
        FUZZ_CHECK(build_order_count_query(v, QStringLiteral("1")) ==
                   build_order_count_query(v.text, QStringLiteral("1")));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    for_each_text(data, size, [](const QString& period_text) {
        const rg_period_dates dates = split_period(period_text);
        if (period_text.contains(QLatin1StringView(" - ")))
            FUZZ_CHECK(dates.start_date_text + QLatin1StringView(" - ") + dates.end_date_text ==
                       period_text);
        else
            FUZZ_CHECK(dates.start_date_text.isEmpty() && dates.end_date_text.isEmpty());
        check_date_text(period_text);
        check_date_text(dates.start_date_text);
        check_date_text(dates.end_date_text);
    });

    // Dates the program makes itself: the month end is the one day days_in_month names.
    if (size >= 6) {
        const int year = int(data[0] | data[1] << 8) % 10100;
        const int month = int(data[2]) % 14;
        const int day = int(data[3]) % 33;
        const QString date_text = make_date_text(year, month, day);
        const int days = days_in_month(year, month);
        FUZZ_CHECK(is_month_end(date_text) == (days != 0 && day == days));
        const int first_day = int(data[4]) % 32;
        const QString period_text = make_period_text(year, month, first_day, day);
        const rg_period_dates dates = split_period(period_text);
        FUZZ_CHECK(dates.start_date_text == make_date_text(year, month, first_day));
        FUZZ_CHECK(dates.end_date_text == date_text);
        if (year >= 1000 && month >= 1 && day >= 1)
            FUZZ_CHECK(to_query_date(date_text) ==
                       QString::asprintf("%04d-%02d-%02d", year, month, day));
    }
    if (size >= 20)
        check_period_list(data + size - 20, size >= 21 && data[size - 21] == 0);
    return 0;
}
