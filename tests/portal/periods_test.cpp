/*
 * Checks how a choice of months is cut into periods, and how the texts of those periods are read
 * back. build_periods and build_period_list walk the months from start to end and cut each one
 * into pieces of p days that share their boundary day; split_period, is_month_end and
 * to_query_date then work on the texts alone. Expected lists are mostly put together with
 * make_period_text and days_in_month, so those two are held to written-out values in tests of
 * their own. The last test covers the tables behind the choice lists.
 */
#include "portal/periods.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

namespace {

struct DaysCase {
    int year;
    int month;
    // 0 for a year or month outside the calendar.
    int days;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DaysCase; without it a failing case would be printed as raw bytes.
void PrintTo(const DaysCase& c, std::ostream* os)
{
    *os << c.year << "/" << c.month;
}

class DaysInMonth : public ::testing::TestWithParam<DaysCase> {};

TEST_P(DaysInMonth, FollowsTheGregorianRule)
{
    const DaysCase& c = GetParam();
    EXPECT_EQ(days_in_month(c.year, c.month), c.days) << c.year << "/" << c.month;
}

// A century year is a leap year only when 400 divides it: 2000 has a 29 February, while 100, 1900
// and 2100 do not. The calendar runs from year 100 to 9999, so 99 and 10000 give 0 days, as do
// months 0 and 13 and a negative year.
INSTANTIATE_TEST_SUITE_P(
    Calendar, DaysInMonth,
    ::testing::Values(DaysCase{2023, 1, 31}, DaysCase{2023, 2, 28}, DaysCase{2023, 3, 31},
                      DaysCase{2023, 4, 30}, DaysCase{2023, 5, 31}, DaysCase{2023, 6, 30},
                      DaysCase{2023, 7, 31}, DaysCase{2023, 8, 31}, DaysCase{2023, 9, 30},
                      DaysCase{2023, 10, 31}, DaysCase{2023, 11, 30}, DaysCase{2023, 12, 31},
                      DaysCase{2024, 2, 29}, DaysCase{1900, 2, 28}, DaysCase{2000, 2, 29},
                      DaysCase{2100, 2, 28}, DaysCase{100, 2, 28}, DaysCase{9999, 12, 31},
                      DaysCase{99, 1, 0}, DaysCase{10000, 1, 0}, DaysCase{2024, 0, 0},
                      DaysCase{2024, 13, 0}, DaysCase{-2024, 2, 0}));

TEST(PeriodText, RunsNumbersAndMarksTogetherWithoutLeadingZeros)
{
    EXPECT_EQ(make_date_text(2024, 5, 8), QStringLiteral("2024年5月8日"));
    EXPECT_EQ(make_period_text(2024, 5, 1, 8), QStringLiteral("2024年5月1日 - 2024年5月8日"));
    EXPECT_EQ(make_period_text(2024, 12, 26, 31),
              QStringLiteral("2024年12月26日 - 2024年12月31日"));
    EXPECT_EQ(make_date_text(9999, 10, 10), QStringLiteral("9999年10月10日"));
    EXPECT_EQ(build_period_list(2024, 5, 2024, 5, 7).value(0),
              QStringLiteral("2024年5月1日 - 2024年5月8日"));
}

using DayPairs = std::vector<std::pair<int, int>>;

QStringList periods_of(int year, int month, const DayPairs& days)
{
    QStringList texts;
    for (const auto& [first, end] : days)
        texts << make_period_text(year, month, first, end);
    return texts;
}

struct MonthCase {
    int year;
    int month;
    int p;
    // First and last day of each expected period, in order; the last day of one is the first of
    // the next.
    DayPairs days;
};

void PrintTo(const MonthCase& c, std::ostream* os)
{
    *os << c.year << "/" << c.month << " p=" << c.p;
}

class MonthPeriods : public ::testing::TestWithParam<MonthCase> {};

TEST_P(MonthPeriods, CutTheMonthIntoSharedBoundaryPeriods)
{
    const MonthCase& c = GetParam();
    EXPECT_EQ(build_period_list(c.year, c.month, c.year, c.month, c.p),
              periods_of(c.year, c.month, c.days));
}

// The last piece is cut at the month's end. With p = 3 a 28-day February is used up exactly, as 1
// + 9 * 3 = 28, and a leap year adds the short piece 28 to 29. With p = 7 May 2024 reaches the
// 29th after four pieces and ends with 29 to 31, while February 2024 ends on the 29th with nothing
// left over.
INSTANTIATE_TEST_SUITE_P(
    NamedMonths, MonthPeriods,
    ::testing::Values(
        MonthCase{2024,
                  2,
                  3,
                  {{1, 4},
                   {4, 7},
                   {7, 10},
                   {10, 13},
                   {13, 16},
                   {16, 19},
                   {19, 22},
                   {22, 25},
                   {25, 28},
                   {28, 29}}},
        MonthCase{
            2023,
            2,
            3,
            {{1, 4}, {4, 7}, {7, 10}, {10, 13}, {13, 16}, {16, 19}, {19, 22}, {22, 25}, {25, 28}}},
        MonthCase{2024, 5, 7, {{1, 8}, {8, 15}, {15, 22}, {22, 29}, {29, 31}}},
        MonthCase{2024, 4, 7, {{1, 8}, {8, 15}, {15, 22}, {22, 29}, {29, 30}}},
        MonthCase{2024, 2, 7, {{1, 8}, {8, 15}, {15, 22}, {22, 29}}},
        MonthCase{2024, 1, 5, {{1, 6}, {6, 11}, {11, 16}, {16, 21}, {21, 26}, {26, 31}}},
        // A period longer than the month ends on its last day.
        MonthCase{2024, 6, 40, {{1, 30}}},
        MonthCase{2024, 6, 1, {{1, 2},   {2, 3},   {3, 4},   {4, 5},   {5, 6},   {6, 7},
                               {7, 8},   {8, 9},   {9, 10},  {10, 11}, {11, 12}, {12, 13},
                               {13, 14}, {14, 15}, {15, 16}, {16, 17}, {17, 18}, {18, 19},
                               {19, 20}, {20, 21}, {21, 22}, {22, 23}, {23, 24}, {24, 25},
                               {25, 26}, {26, 27}, {27, 28}, {28, 29}, {29, 30}}}));

TEST(MonthPeriods, CountPerLengthAndMonthSize)
{
    // Months of 28, 29, 30 and 31 days.
    const int months[4][2] = {{2023, 2}, {2024, 2}, {2024, 4}, {2024, 5}};
    // A month of d days gives (d - 1) / p periods, rounded up: 31 days at p = 3 are 30 / 3 = 10,
    // and 30 days at p = 7 are 29 / 7, so 5. Rows run by p from 3, columns follow the months
    // above.
    const int expected[5][4] = {
        {9, 10, 10, 10},                                           // p = 3
        {7, 7, 8, 8},    {6, 6, 6, 6}, {5, 5, 5, 5}, {4, 4, 5, 5}, // p = 7
    };
    for (int p = 3; p <= 7; ++p)
        for (int m = 0; m < 4; ++m)
            EXPECT_EQ(
                build_period_list(months[m][0], months[m][1], months[m][0], months[m][1], p).size(),
                expected[p - 3][m])
                << "p=" << p << " month " << months[m][0] << "/" << months[m][1];
}

TEST(MonthPeriods, LengthBelowOneGivesNoPeriods)
{
    // A length of zero would never get past the 1st, so a length below one has to give an empty
    // list.
    EXPECT_TRUE(build_period_list(2024, 1, 2024, 12, 0).isEmpty());
    EXPECT_TRUE(build_period_list(2024, 1, 2024, 12, -3).isEmpty());
}

using Months = std::vector<std::pair<int, int>>;

Months months_run(int year, int first, int last)
{
    Months run;
    for (int month = first; month <= last; ++month)
        run.emplace_back(year, month);
    return run;
}

Months operator+(Months a, const Months& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct RangeCase {
    // Also becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    int start_year, start_month, end_year, end_month;
    Months months;
};

void PrintTo(const RangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class MonthOrder : public ::testing::TestWithParam<RangeCase> {};

TEST_P(MonthOrder, WalksTheMonthsOfTheChoice)
{
    const RangeCase& c = GetParam();
    // With a period longer than any month each month is one whole-month period.
    QStringList expected;
    for (const auto& [year, month] : c.months)
        expected << make_period_text(year, month, 1, days_in_month(year, month));
    EXPECT_EQ(build_period_list(c.start_year, c.start_month, c.end_year, c.end_month, 31),
              expected);
}

// A reversed choice within one year is empty. When the end year lies before the start year,
// though, the start year still runs on to December and the end year still runs from January:
// 2025/11 to 2024/2 gives November and December 2025, then January and February 2024.
INSTANTIATE_TEST_SUITE_P(
    Ranges, MonthOrder,
    ::testing::Values(RangeCase{"AcrossOneYearEnd", 2024, 11, 2025, 2,
                                months_run(2024, 11, 12) + months_run(2025, 1, 2)},
                      RangeCase{"WithAWholeYearBetween", 2023, 3, 2025, 2,
                                months_run(2023, 3, 12) + months_run(2024, 1, 12) +
                                    months_run(2025, 1, 2)},
                      RangeCase{"OneMonth", 2024, 7, 2024, 7, months_run(2024, 7, 7)},
                      RangeCase{"SameYearReversed", 2024, 8, 2024, 3, {}},
                      RangeCase{"EndYearBeforeStartYear", 2025, 11, 2024, 2,
                                months_run(2025, 11, 12) + months_run(2024, 1, 2)}),
    [](const auto& info) { return std::string(info.param.name); });

// Over the widest choice the lists allow: each period starts where the one
// before ended, or on the 1st after a month end, and only a month's last
// period ends on its last day.
TEST(MonthPeriods, ChainWithoutGapsOverTheWholeListRange)
{
    const QRegularExpression date(QStringLiteral("^(\\d+)年(\\d+)月(\\d+)日$"));
    for (int p = 3; p <= 7; ++p) {
        const QStringList periods = build_period_list(2020, 1, 2027, 12, p);
        // Empty only before the first period, which has to start on a 1st like the ones after a
        // month end.
        QString previous_end;
        int months = 0;
        for (const QString& period : periods) {
            const rg_period_dates dates = split_period(period);
            const auto start = date.match(dates.start_date_text);
            const auto end = date.match(dates.end_date_text);
            ASSERT_TRUE(start.hasMatch() && end.hasMatch()) << period.toStdString();
            // Strictly less: once a period has reached the last day, no further one may start and
            // end there.
            ASSERT_LT(start.captured(3).toInt(), end.captured(3).toInt()) << period.toStdString();
            ASSERT_LE(end.captured(3).toInt() - start.captured(3).toInt(), p)
                << period.toStdString();
            // Here a month begins. Only the day is checked, so the count of months further down is
            // what notices a month left out.
            if (previous_end.isEmpty() || is_month_end(previous_end)) {
                ASSERT_EQ(start.captured(3), QStringLiteral("1")) << period.toStdString();
                ++months;
            } else {
                ASSERT_EQ(dates.start_date_text, previous_end) << period.toStdString();
            }
            previous_end = dates.end_date_text;
        }
        EXPECT_TRUE(is_month_end(previous_end));
        // Eight years of twelve months. Six of them, all but 2020 and 2024, have a 28-day
        // February, which makes the 960 - 6 = 954 periods below.
        EXPECT_EQ(months, 96) << "p=" << p;
    }
    // 96 months of ten periods, less one for each 28-day February.
    EXPECT_EQ(build_period_list(2020, 1, 2027, 12, 3).size(), 954);
}

// The values carry what their texts say, for every list the lists can choose.
TEST(MonthPeriods, ValuesMatchTheirTexts)
{
    for (int p = 3; p <= 7; ++p) {
        // The range crosses two year ends and holds both a 29-day and a 28-day February.
        const QStringList texts = build_period_list(2023, 11, 2025, 2, p);
        const QList<rg_period> values = build_periods(2023, 11, 2025, 2, p);
        ASSERT_EQ(values.size(), texts.size());
        for (qsizetype i = 0; i < values.size(); ++i) {
            const rg_period& v = values[i];
            EXPECT_EQ(v.text, texts[i]);
            EXPECT_EQ(v.text, make_period_text(v.year, v.month, v.first_day, v.last_day));
        }
    }
    EXPECT_TRUE(build_periods(2024, 1, 2024, 1, 0).isEmpty());
}

// A choice of any ints gives the list of the months in it that have days, at
// once: no loop runs past the ints or walks the years without days one by one.
TEST(MonthPeriods, AnyIntsGiveTheMonthsThatHaveDays)
{
    constexpr int low = std::numeric_limits<int>::min();
    constexpr int high = std::numeric_limits<int>::max();
    // same_as is in the order start year, start month, end year, end month, p, and each row is
    // compared with the list that this plain choice gives.
    struct Case {
        int start_year, start_month, end_year, end_month, p;
        // The same list from a choice inside the calendar; none: empty.
        std::optional<std::array<int, 5>> same_as;
    };
    // Each year takes only its months from 1 to 12, so an end month of high stops at December and
    // a start month of high leaves the start year empty: 2024/high to 2025/2 begins at January
    // 2025. An end month of low empties the end year instead. A length of high gives one period up
    // to the month's last day, where adding it to the day as an int would overflow.
    const Case cases[] = {
        {2024, 1, 2024, high, 7, {{2024, 1, 2024, 12, 7}}},
        {2024, low, 2024, 3, 7, {{2024, 1, 2024, 3, 7}}},
        {2024, low, 2025, high, 7, {{2024, 1, 2025, 12, 7}}},
        {2024, 5, 2025, low, 7, {{2024, 5, 2024, 12, 7}}},
        {2024, high, 2025, 2, 7, {{2025, 1, 2025, 2, 7}}},
        {2024, 3, 2024, 3, high, {{2024, 3, 2024, 3, 31}}},
        {9999, 12, high, 1, 31, {{9999, 12, 9999, 12, 31}}},
        {low, 1, 100, 1, 31, {{100, 1, 100, 1, 31}}},
        {2026, 11, low, 2, 7, {{2026, 11, 2026, 12, 7}}},
        {high, 1, 2021, 2, 7, {{2021, 1, 2021, 2, 7}}},
        {high, 1, low, 12, 7, std::nullopt},
        {low, low, low, low, 1, std::nullopt},
        {high, high, high, high, high, std::nullopt},
        {2024, high, 2024, low, 7, std::nullopt},
        {2024, 1, 2024, 12, low, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start_year << "/" << c.start_month << " to "
                                        << c.end_year << "/" << c.end_month << " p=" << c.p);
        const QStringList texts =
            build_period_list(c.start_year, c.start_month, c.end_year, c.end_month, c.p);
        const QList<rg_period> values =
            build_periods(c.start_year, c.start_month, c.end_year, c.end_month, c.p);
        ASSERT_EQ(values.size(), texts.size());
        for (qsizetype i = 0; i < values.size(); ++i)
            EXPECT_EQ(values[i].text, texts[i]);
        if (!c.same_as) {
            EXPECT_TRUE(texts.isEmpty());
            continue;
        }
        const auto& [sy, sm, ey, em, p] = *c.same_as;
        EXPECT_EQ(texts, build_period_list(sy, sm, ey, em, p));
    }

    // Every year the calendar knows, one period a month.
    const QList<rg_period> all = build_periods(low, low, high, high, 31);
    // 9900 years of twelve months are 118800 periods. The size is asserted first because front()
    // and back() need a list that is not empty.
    ASSERT_EQ(all.size(), (9999 - 100 + 1) * 12);
    EXPECT_EQ(all.front().text, QStringLiteral("100年1月1日 - 100年1月31日"));
    EXPECT_EQ(all.back().text, QStringLiteral("9999年12月1日 - 9999年12月31日"));
    EXPECT_EQ(build_period_list(low, 1, high, 12, high).size(), all.size());
}

struct SplitCase {
    QString period;
    QString start;
    QString end;
};

TEST(SplitPeriod, CutsAtTheFirstSeparator)
{
    // The separator is a hyphen with a space on each side, so two dates joined by a bare hyphen
    // give two empty texts. Only the first separator cuts; a later one stays in the end text.
    const SplitCase cases[] = {
        {QStringLiteral("2024年5月1日 - 2024年5月8日"), QStringLiteral("2024年5月1日"),
         QStringLiteral("2024年5月8日")},
        {QStringLiteral("a - b - c"), QStringLiteral("a"), QStringLiteral("b - c")},
        {QStringLiteral(" - "), QString(), QString()},
        {QStringLiteral("2024年5月1日-2024年5月8日"), QString(), QString()},
        {QString(), QString(), QString()},
    };
    for (const SplitCase& c : cases) {
        const rg_period_dates dates = split_period(c.period);
        EXPECT_EQ(dates.start_date_text, c.start) << c.period.toStdString();
        EXPECT_EQ(dates.end_date_text, c.end) << c.period.toStdString();
    }
}

TEST(ToQueryDate, PadsMonthAndDayToTwoDigits)
{
    // Month and day are padded each on its own, so one- and two-digit numbers are mixed both ways:
    // 2024年1月10日 pads only the month, 2024年11月9日 only the day.
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("2024年5月8日"), QStringLiteral("2024-05-08")},
        {QStringLiteral("2024年12月31日"), QStringLiteral("2024-12-31")},
        {QStringLiteral("2024年10月1日"), QStringLiteral("2024-10-01")},
        {QStringLiteral("2024年1月10日"), QStringLiteral("2024-01-10")},
        {QStringLiteral("2024年11月9日"), QStringLiteral("2024-11-09")},
        {QStringLiteral("2023年2月28日"), QStringLiteral("2023-02-28")},
        {QStringLiteral("2027年9月1日"), QStringLiteral("2027-09-01")},
    };
    for (const auto& [date, query] : cases)
        EXPECT_EQ(to_query_date(date), query) << date.toStdString();
}

TEST(IsMonthEnd, ComparesTheDayWithTheMonthsLength)
{
    // Month 13 has 0 days, so day 0 would match its length if the two were merely compared; it
    // must still be false. The year decides about February: the 28th is an end in 1900 and 2023
    // but not in 2024.
    const std::pair<QString, bool> cases[] = {
        {QStringLiteral("2024年2月29日"), true},
        {QStringLiteral("2024年2月28日"), false},
        {QStringLiteral("2023年2月28日"), true},
        {QStringLiteral("2000年2月29日"), true},
        {QStringLiteral("1900年2月28日"), true},
        {QStringLiteral("2024年4月30日"), true},
        {QStringLiteral("2024年5月30日"), false},
        {QStringLiteral("2024年12月31日"), true},
        {QStringLiteral("2024年5月1日"), false},
        // Texts that are no date are never a month end.
        {QString(), false},
        {QStringLiteral("2024年13月0日"), false},
        {QStringLiteral("0年0月0日"), false},
        {QStringLiteral("2024-02-29"), false},
    };
    for (const auto& [date, month_end] : cases)
        EXPECT_EQ(is_month_end(date), month_end) << date.toStdString();
}

// The lists' one table: the window loads these item texts, reads the chosen
// number by place and the journal checks stored runs against the same ranges.
TEST(ListChoices, ItemTextsNumbersAndRanges)
{
    // fromUtf16 without a length reads up to the terminating null character, so the item table has
    // to end in one.
    const auto text = [](const auto& items) { return QString::fromUtf16(items.data()); };
    EXPECT_EQ(
        text(list_items<year_choice>()),
        QStringLiteral("2020\n0\n2021\n0\n2022\n0\n2023\n0\n2024\n0\n2025\n0\n2026\n0\n2027\n0"));
    EXPECT_EQ(text(list_items<month_choice>()),
              QStringLiteral(
                  "1\n0\n2\n0\n3\n0\n4\n0\n5\n0\n6\n0\n7\n0\n8\n0\n9\n0\n10\n0\n11\n0\n12\n0"));
    EXPECT_EQ(text(list_items<period_days_choice>()),
              QStringLiteral("3\n0\n4\n0\n5\n0\n6\n0\n7\n0"));

    const struct {
        const rg_list_choice& choice;
        int index;
        // 0 when the index lies outside the list.
        int number;
    } cases[] = {
        {year_choice, 0, 2020},     {year_choice, 7, 2027},     {year_choice, 8, 0},
        {year_choice, -1, 0},       {month_choice, 0, 1},       {month_choice, 11, 12},
        {month_choice, 12, 0},      {period_days_choice, 0, 3}, {period_days_choice, 4, 7},
        {period_days_choice, 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(c.choice.number_at(c.index), c.number);
        // 0 belongs to none of the lists, so the rows outside them also check that holds() turns
        // it away.
        EXPECT_EQ(c.choice.holds(c.number), c.number != 0);
    }
    EXPECT_FALSE(year_choice.holds(2019));
    EXPECT_FALSE(year_choice.holds(2028));
}

} // namespace
