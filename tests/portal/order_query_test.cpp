/*
 * Checks the order count request: its form body, its address and its nd number. A period goes in
 * as text or as an rg_period and comes out as two date-times, form-encoded in the body and plain
 * from query_date_values, and the tests hold these forms against each other. The nd tests give
 * nd_value_at a fixed day, time and bias; only the last of them reads the system clock. No state
 * passes between tests.
 */
#include "portal/order_query.h"

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace {

TEST(OrderQuery, FullBodyForTheLastWeekOfFebruary2024)
{
    // Comparing the whole body pins the order of the parameters and the filters that are sent
    // empty. The nd text goes in unchanged, and 29 February 2024 ends its month, so the end value
    // takes 23:59:59.
    EXPECT_EQ(build_order_count_query(QStringLiteral("2024年2月22日 - 2024年2月29日"),
                                      QStringLiteral("1708560000000")),
              QStringLiteral(
                  "_search=false&nd=1708560000000&rows=20&page=1&sidx=&sord=desc&needCount=true"
                  "&grid_filter_codefilterTypeSeparatorlike="
                  "&grid_filter_startTimefilterTypeSeparatorlike=2024-02-22+00%3A00%3A00"
                  "&grid_filter_endTimefilterTypeSeparatorlike=2024-02-29+23%3A59%3A59"
                  "&grid_filter_vehiclePlatefilterTypeSeparatorlike="
                  "&grid_filter_createProvincefilterTypeSeparatorlike="
                  "&grid_filter_orgLevelfilterTypeSeparatorlike="
                  "&grid_filter_createOrgfilterTypeSeparatorlike="
                  "&grid_filter_escapeCodeOnefilterTypeSeparatorlike="
                  "&grid_filter_escapeCodefilterTypeSeparatorlike="
                  "&grid_filter_rollbackOrderfilterTypeSeparatorlike=0"
                  "&grid_filter_vehicleColorfilterTypeSeparatorlike="
                  "&grid_filter_offlinePayfilterTypeSeparatorlike="));
}

// The expected values stand once, in encoded form; decoded() derives the plain form from them.
struct DateValueCase {
    QString period;
    QString start_value; // as the body carries it
    QString end_value;
};

// The body's values with "+" for the space and "%3A" for the colon.
QString decoded(QString body_value)
{
    return body_value.replace(u'+', u' ').replace(QStringLiteral("%3A"), QStringLiteral(":"));
}

TEST(OrderQuery, DateValuesRunToTheMonthsLastSecondOnlyAtItsEnd)
{
    // A period that stops inside its month ends at 00:00:00 of the day on which the next one
    // starts; a month's last period has no such neighbour and runs to 23:59:59. So 28 February is
    // an end in 2023 but not in 2024.
    const DateValueCase cases[] = {
        {QStringLiteral("2024年2月22日 - 2024年2月29日"), QStringLiteral("2024-02-22+00%3A00%3A00"),
         QStringLiteral("2024-02-29+23%3A59%3A59")},
        {QStringLiteral("2023年2月22日 - 2023年2月28日"), QStringLiteral("2023-02-22+00%3A00%3A00"),
         QStringLiteral("2023-02-28+23%3A59%3A59")},
        {QStringLiteral("2024年2月22日 - 2024年2月28日"), QStringLiteral("2024-02-22+00%3A00%3A00"),
         QStringLiteral("2024-02-28+00%3A00%3A00")},
        {QStringLiteral("2024年5月1日 - 2024年5月8日"), QStringLiteral("2024-05-01+00%3A00%3A00"),
         QStringLiteral("2024-05-08+00%3A00%3A00")},
        {QStringLiteral("2024年12月26日 - 2024年12月31日"),
         QStringLiteral("2024-12-26+00%3A00%3A00"), QStringLiteral("2024-12-31+23%3A59%3A59")},
        {QStringLiteral("2024年10月1日 - 2024年10月4日"), QStringLiteral("2024-10-01+00%3A00%3A00"),
         QStringLiteral("2024-10-04+00%3A00%3A00")},
        {QStringLiteral("2024年4月29日 - 2024年4月30日"), QStringLiteral("2024-04-29+00%3A00%3A00"),
         QStringLiteral("2024-04-30+23%3A59%3A59")},
    };
    for (const DateValueCase& c : cases) {
        SCOPED_TRACE(c.period.toStdString());
        const QString body = build_order_count_query(c.period, QStringLiteral("7"));
        // The text searched for reaches from the start key to the "&" after the empty vehiclePlate
        // value, so a longer value or a filter slipped in between fails the test.
        EXPECT_TRUE(body.contains(
            QStringLiteral("&grid_filter_startTimefilterTypeSeparatorlike=") + c.start_value +
            QStringLiteral("&grid_filter_endTimefilterTypeSeparatorlike=") + c.end_value +
            QStringLiteral("&grid_filter_vehiclePlatefilterTypeSeparatorlike=&")))
            << body.toStdString();
        EXPECT_TRUE(body.startsWith(QStringLiteral("_search=false&nd=7&rows=20&")));
        EXPECT_TRUE(
            body.endsWith(QStringLiteral("&grid_filter_offlinePayfilterTypeSeparatorlike=")));

        const rg_query_dates values = query_date_values(c.period);
        EXPECT_EQ(values.start_value, decoded(c.start_value));
        EXPECT_EQ(values.end_value, decoded(c.end_value));
    }
    const rg_query_dates month_end =
        query_date_values(QStringLiteral("2024年5月29日 - 2024年5月31日"));
    EXPECT_EQ(month_end.start_value, QStringLiteral("2024-05-29 00:00:00"));
    EXPECT_EQ(month_end.end_value, QStringLiteral("2024-05-31 23:59:59"));
}

// The run sends a period's value; what it sends is what the period's text gives.
TEST(OrderQuery, AValueAsksWhatItsTextAsks)
{
    QList<rg_period> periods;
    for (int p = 3; p <= 7; ++p)
        periods += build_periods(2020, 1, 2027, 12, p);
    // Leap years by the century rules, and the ends of the years the calendar knows.
    for (const int year : {1900, 2000, 2100, 100, 9999})
        periods += build_periods(year, 2, year, 2, 7);
    // Length 31 makes January of year 100 one period, 1 to 31. Length 1 makes December 9999 thirty
    // periods, and only 30 to 31 among them ends its month.
    periods += build_periods(100, 1, 100, 1, 31);
    periods += build_periods(9999, 12, 9999, 12, 1);
    for (const rg_period& period : periods) {
        SCOPED_TRACE(period.text.toStdString());
        EXPECT_EQ(build_order_count_query(period, QStringLiteral("7")),
                  build_order_count_query(period.text, QStringLiteral("7")));
        const rg_query_dates by_value = query_date_values(period);
        const rg_query_dates by_text = query_date_values(period.text);
        EXPECT_EQ(by_value.start_value, by_text.start_value);
        EXPECT_EQ(by_value.end_value, by_text.end_value);
    }
}

TEST(OrderQuery, UrlAppendsTheServicePath)
{
    EXPECT_EQ(order_count_url(QStringLiteral("http://127.0.0.1:8080")),
              QStringLiteral("http://127.0.0.1:8080/ass/outerOrder/load-process"));
    EXPECT_EQ(order_count_timeout_ms, 10000);
}

// Qt::UTC keeps the machine's own time zone out of the expected numbers; utc_ms(2024, 2, 22) is
// 1708560000000.
qint64 utc_ms(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
              int ms = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second, ms), Qt::UTC)
        .toMSecsSinceEpoch();
}

struct NdCase {
    QDate date;
    QTime time;
    // Minutes to add to local time to reach UTC: -480 eight hours ahead of it, 300 five hours
    // behind.
    int bias_minutes;
    std::int64_t nd;
};

TEST(NdValue, IsUtcMillisecondsFromLocalTimeAndBaseBias)
{
    // Worked rows: 19:00 on 21 February plus 300 minutes is midnight on the 22nd; 05:29:59.001 on
    // 1 March less 330 minutes is 23:59:59.001 on 29 February. In the last row the day is held at
    // 9999-12-31 00:00 first and the bias comes off after that, hence the 3600000 ms below the
    // limit.
    const NdCase cases[] = {
        // 08:00 local, eight hours ahead of UTC: midnight UTC of the same day.
        {QDate(2024, 2, 22), QTime(8, 0), -480, utc_ms(2024, 2, 22)},
        {QDate(2024, 2, 22), QTime(8, 0), -480, 1708560000000},
        {QDate(2024, 2, 22), QTime(8, 0, 0, 999), -480, utc_ms(2024, 2, 22, 0, 0, 0, 999)},
        {QDate(2024, 2, 21), QTime(19, 0), 300, utc_ms(2024, 2, 22)},
        {QDate(2024, 3, 1), QTime(5, 29, 59, 1), -330, utc_ms(2024, 2, 29, 23, 59, 59, 1)},
        {QDate(1970, 1, 1), QTime(0, 0), 0, 0},
        {QDate(1970, 1, 1), QTime(0, 0, 0, 1), 0, 1},
        {QDate(2027, 12, 31), QTime(23, 59, 59, 999), 0, utc_ms(2027, 12, 31, 23, 59, 59, 999)},
        {QDate(9999, 12, 31), QTime(0, 0), 0, utc_ms(9999, 12, 31)},
        // Day values beyond 9999-12-31 00:00 are held there.
        {QDate(9999, 12, 31), QTime(12, 0), 0, utc_ms(9999, 12, 31)},
        {QDate(12000, 6, 1), QTime(12, 0), -60, utc_ms(9999, 12, 31) - 3600000},
    };
    for (const NdCase& c : cases)
        EXPECT_EQ(nd_value_at(c.date, c.time, c.bias_minutes), c.nd)
            << c.date.toString(Qt::ISODate).toStdString() << " "
            << c.time.toString(Qt::ISODateWithMs).toStdString() << " bias " << c.bias_minutes;
}

TEST(NdValue, DayValuesBeforeYear100AreHeldThere)
{
    EXPECT_EQ(nd_value_at(QDate(50, 3, 1), QTime(6, 0), 0),
              nd_value_at(QDate(100, 1, 1), QTime(0, 0), 0));
    // At this lower limit the time of day still counts, unlike on 9999-12-31, where 12:00 gives
    // the same as 00:00.
    EXPECT_LT(nd_value_at(QDate(100, 1, 1), QTime(0, 0), 0),
              nd_value_at(QDate(100, 1, 1), QTime(0, 0, 1), 0));
}

TEST(NdValue, NowIsUtcAheadByTheDaylightSavingPartOnly)
{
    const QTimeZone zone = QTimeZone::systemTimeZone();
    const QDateTime now = QDateTime::currentDateTime();
    // offsetFromUtc includes daylight saving time and standardTimeOffset does not, so the
    // difference is 3600000 ms in a one-hour summer time and 0 outside it. A number made from the
    // base bias runs ahead of UTC by just this much.
    const qint64 daylight_ms =
        qint64(zone.offsetFromUtc(now) - zone.standardTimeOffset(now)) * 1000;
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    bool ok = false;
    const qint64 nd = make_nd_value().toLongLong(&ok);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(ok);
    // The exact millisecond of the call is unknown, so the clock readings taken on either side of
    // it bound the number.
    EXPECT_GE(nd, before + daylight_ms);
    EXPECT_LE(nd, after + daylight_ms);
}

} // namespace
