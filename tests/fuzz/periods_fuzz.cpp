#include "search/periods.h"

#include "tests/fuzz/fuzz_text.h"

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
    return 0;
}
