#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The synthetic orders: on the calendar day with day number n (days since
// 1970-01-01, negative before it) there are (n mod 7) + 1 orders, mod taken
// into 0..6, except on the 11th to the 21st of every month, which have none;
// order k of the day (k = 0, 1, ...) is created at 23:59:30 less k times three
// hours. README.md documents this rule for test writers.

// The days of every month without orders: whatever the period length, some
// periods of each month count 0, where "显示所有" shows its difference.
constexpr int first_quiet_day = 11;
constexpr int last_quiet_day = 21;

struct demo_order {
    std::int64_t day = 0;     // day number
    int index = 0;            // k
    std::int64_t created = 0; // seconds since 1970-01-01 00:00:00 (no zone)
};

std::int64_t days_from_civil(int year, int month, int day);
void civil_from_days(std::int64_t days, int& year, int& month, int& day);

int orders_on_day(std::int64_t day);
std::int64_t order_second_of_day(int index);

// "YYYY-MM-DD hh:mm:ss" exactly, with a real date and time; false for anything else.
bool parse_order_time(const std::string& text, std::int64_t& seconds);
std::string format_order_time(std::int64_t seconds);

// Orders created from `from` to `to`, both included.
std::int64_t count_orders(std::int64_t from, std::int64_t to);
// The same orders newest first, skipping `skip`, at most `limit` of them.
std::vector<demo_order> list_orders(std::int64_t from, std::int64_t to, std::int64_t skip,
                                    std::int64_t limit);
