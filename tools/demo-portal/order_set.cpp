#include "tools/demo-portal/order_set.h"

#include <cstdio>

namespace {

constexpr std::int64_t seconds_per_day = 86400;

std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool is_leap(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int month_days(int year, int month)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

bool read_digits(const std::string& text, std::size_t at, std::size_t count, int& value)
{
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

} // namespace

// Howard Hinnant's civil calendar algorithms (proleptic Gregorian).
std::int64_t days_from_civil(int year, int month, int day)
{
    const std::int64_t y = month <= 2 ? std::int64_t(year) - 1 : year;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (month + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(std::int64_t days, int& year, int& month, int& day)
{
    days += 719468;
    const std::int64_t era = floor_div(days, 146097);
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

int orders_on_day(std::int64_t day)
{
    int year, month, dom;
    civil_from_days(day, year, month, dom);
    if (dom >= first_quiet_day && dom <= last_quiet_day)
        return 0;
    return static_cast<int>(day - floor_div(day, 7) * 7) + 1;
}

std::int64_t order_second_of_day(int index)
{
    return (23 * 3600 + 59 * 60 + 30) - std::int64_t(index) * 3 * 3600;
}

bool parse_order_time(const std::string& text, std::int64_t& seconds)
{
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':')
        return false;
    int year, month, day, hour, minute, second;
    if (!read_digits(text, 0, 4, year) || !read_digits(text, 5, 2, month) ||
        !read_digits(text, 8, 2, day) || !read_digits(text, 11, 2, hour) ||
        !read_digits(text, 14, 2, minute) || !read_digits(text, 17, 2, second))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > month_days(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return false;
    seconds =
        days_from_civil(year, month, day) * seconds_per_day + hour * 3600 + minute * 60 + second;
    return true;
}

std::string format_order_time(std::int64_t seconds)
{
    const std::int64_t day = floor_div(seconds, seconds_per_day);
    const std::int64_t rest = seconds - day * seconds_per_day;
    int year, month, dom;
    civil_from_days(day, year, month, dom);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, dom,
                  int(rest / 3600), int(rest / 60 % 60), int(rest % 60));
    return text;
}

std::int64_t count_orders(std::int64_t from, std::int64_t to)
{
    std::int64_t count = 0;
    for (std::int64_t day = floor_div(from, seconds_per_day); day <= floor_div(to, seconds_per_day);
         ++day) {
        for (int k = 0; k < orders_on_day(day); ++k) {
            const std::int64_t created = day * seconds_per_day + order_second_of_day(k);
            if (created >= from && created <= to)
                ++count;
        }
    }
    return count;
}

std::vector<demo_order> list_orders(std::int64_t from, std::int64_t to, std::int64_t skip,
                                    std::int64_t limit)
{
    std::vector<demo_order> orders;
    // k = 0 is the latest order of its day, so walking days backwards and k
    // upwards gives newest first.
    for (std::int64_t day = floor_div(to, seconds_per_day);
         day >= floor_div(from, seconds_per_day) && std::int64_t(orders.size()) < limit; --day) {
        for (int k = 0; k < orders_on_day(day) && std::int64_t(orders.size()) < limit; ++k) {
            const std::int64_t created = day * seconds_per_day + order_second_of_day(k);
            if (created < from || created > to)
                continue;
            if (skip > 0) {
                --skip;
                continue;
            }
            orders.push_back({day, k, created});
        }
    }
    return orders;
}
