#include "search/tallies.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(OrderTotal, AddsSaturatingAtThirtyTwoBits)
{
    const std::int32_t cases[][3] = {
        {0, 13, 13},
        {40, 5, 45},
        {10, -3, 7},
        {0, -3, -3},
        {INT_MAX, 1, INT_MAX},
        {INT_MAX - 1, 1, INT_MAX},
        {25, INT_MAX, INT_MAX},
        {INT_MIN, -1, INT_MIN},
        {24, INT_MIN, -2147483624},
        {INT_MAX, INT_MAX, INT_MAX},
        {INT_MIN, INT_MIN, INT_MIN},
        {INT_MAX, INT_MIN, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(add_to_total(c[0], c[1]), c[2]) << c[0] << " + " << c[1];
}

TEST(CountLine, WrittenForPositiveCountsOrWithShowAll)
{
    EXPECT_TRUE(count_line_wanted(false, 1));
    EXPECT_FALSE(count_line_wanted(false, 0));
    EXPECT_FALSE(count_line_wanted(false, -4));
    EXPECT_TRUE(count_line_wanted(true, 0));
    EXPECT_TRUE(count_line_wanted(true, -4));
}

TEST(LogTexts, LinesAndLabels)
{
    const QString period = QStringLiteral("2024年5月1日 - 2024年5月8日");
    const std::pair<QString, QString> cases[] = {
        {count_line(period, 13), QStringLiteral("> 2024年5月1日 - 2024年5月8日    -> 13")},
        {count_line(period, 0), QStringLiteral("> 2024年5月1日 - 2024年5月8日    -> 0")},
        {count_line(period, -5), QStringLiteral("> 2024年5月1日 - 2024年5月8日    -> -5")},
        {failure_line(502, period),
         QStringLiteral("[502] 2024年5月1日 - 2024年5月8日    -> 获取失败！")},
        {failure_line(0, period),
         QStringLiteral("[0] 2024年5月1日 - 2024年5月8日    -> 获取失败！")},
        {period_count_text(960), QStringLiteral("总数据：960")},
        {period_count_text(0), QStringLiteral("总数据：0")},
        {progress_count_text(0, 5), QStringLiteral("1 / 5")},
        {progress_count_text(4, 5), QStringLiteral("5 / 5")},
        {progress_text(period), QStringLiteral("> 2024年5月1日 - 2024年5月8日")},
        {search_end_text(), QStringLiteral("> 检索结束")},
        {search_stopped_text(), QStringLiteral("> 检索已停止")},
        {order_total_text(45), QStringLiteral("工单数：45")},
        {order_total_text(INT_MIN), QStringLiteral("工单数：-2147483648")},
        {run_summary_line({3, 1, 20}),
         QStringLiteral("> 本次检索：共 4 个周期，成功 3 个，失败 1 个，工单数 20")},
        {run_summary_line({}),
         QStringLiteral("> 本次检索：共 0 个周期，成功 0 个，失败 0 个，工单数 0")},
        // A run's own sum goes on where the running total stops.
        {run_summary_line({2, 0, std::int64_t(INT_MAX) * 2}),
         QStringLiteral("> 本次检索：共 2 个周期，成功 2 个，失败 0 个，工单数 4294967294")},
        {run_summary_line({1, 2, -5}),
         QStringLiteral("> 本次检索：共 3 个周期，成功 1 个，失败 2 个，工单数 -5")},
        // Stopped before every period was answered: "共" still names them all.
        {run_summary_line({5, 0, 74, 300}),
         QStringLiteral(
             "> 本次检索（已停止）：共 305 个周期，已检索 5 个，成功 5 个，失败 0 个，工单数 74")},
        {run_summary_line({0, 0, 0, 9}),
         QStringLiteral(
             "> 本次检索（已停止）：共 9 个周期，已检索 0 个，成功 0 个，失败 0 个，工单数 0")},
        {answered_count_text(3, 9), QStringLiteral("3 / 9")},
        {portal_unreachable_line(period),
         QStringLiteral(
             "> 门户无法连接：检索暂停，连接恢复后将从 2024年5月1日 - 2024年5月8日 起继续")},
        {waiting_for_portal_text(), QStringLiteral("> 等待门户恢复…")},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(text, expected);
}

// Which reason a failed query gets: the transfer's failure where it names
// one, else the status.
TEST(FailureKind, FromTheTransferThenTheStatus)
{
    using f = rg_transfer_failure;
    using k = rg_failure_kind;
    const struct {
        std::int32_t status;
        rg_transfer_failure failure;
        rg_failure_kind kind;
        const char16_t* line;
    } cases[] = {
        {0, f::other, k::dropped, u"> 原因：连接在应答前中断，可稍后重试失败的周期"},
        {200, f::other, k::no_count, u"> 原因：门户的应答中没有工单数"},
        {0, f::timed_out, k::timed_out, u"> 原因：门户在时限内没有应答，可稍后重试失败的周期"},
        {200, f::timed_out, k::timed_out, u"> 原因：门户在时限内没有应答，可稍后重试失败的周期"},
        {0, f::connection_refused, k::connection_refused,
         u"> 原因：门户拒绝连接，请检查 PortalUrl 的端口，或门户是否在运行，可稍后重试失败的周期"},
        {0, f::host_not_found, k::host_not_found, u"> 原因：找不到门户的主机名，请检查 PortalUrl"},
        {200, f::over_size, k::over_size, u"> 原因：门户的应答超过了大小上限"},
        {200, f::none, k::no_count, u"> 原因：门户的应答中没有工单数"},
        {500, f::none, k::portal_error, u"> 原因：门户出错（HTTP 500），可稍后重试失败的周期"},
        {599, f::other, k::portal_error, u"> 原因：门户出错（HTTP 599），可稍后重试失败的周期"},
        {404, f::none, k::query_refused, u"> 原因：门户拒绝了查询（HTTP 404），请检查 PortalUrl"},
        {400, f::none, k::query_refused, u"> 原因：门户拒绝了查询（HTTP 400），请检查 PortalUrl"},
        // Reached only when the check still finds the user signed in.
        {401, f::none, k::not_permitted,
         u"> 原因：门户拒绝了查询（HTTP 401）：此账号可能无权查询工单"},
        {403, f::none, k::not_permitted,
         u"> 原因：门户拒绝了查询（HTTP 403）：此账号可能无权查询工单"},
        {302, f::none, k::none, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        SCOPED_TRACE(int(c.failure));
        EXPECT_EQ(failure_kind(c.status, c.failure), c.kind);
        EXPECT_EQ(failure_reason_line(c.kind, c.status, QString()), QString::fromUtf16(c.line));
    }
    // What a check could not reach names no period to retry.
    EXPECT_EQ(failure_reason_line(f::timed_out, QString()),
              QStringLiteral("> 原因：门户在时限内没有应答"));
}

struct TimeLeftCase {
    qint64 ms;
    const char16_t* text;
};

TEST(TimeLeft, SecondsUnderAMinuteMinutesAndSecondsFromOne)
{
    const TimeLeftCase cases[] = {
        {0, u"剩余约 0 秒"},
        {-500, u"剩余约 0 秒"},
        {1, u"剩余约 1 秒"}, // a started second counts
        {6000, u"剩余约 6 秒"},
        {6001, u"剩余约 7 秒"},
        {59000, u"剩余约 59 秒"},
        {59001, u"剩余约 1 分 0 秒"}, // never "60 秒"
        {60000, u"剩余约 1 分 0 秒"},
        {90000, u"剩余约 1 分 30 秒"},
        // The default range at 6 days: 305 periods of 6.5 s.
        {305 * 6500, u"剩余约 33 分 3 秒"},
        // The widest choice at 3 days: beyond an hour, still in minutes.
        {970 * 6150, u"剩余约 99 分 26 秒"},
    };
    for (const TimeLeftCase& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(time_left_text(c.ms), QString::fromUtf16(c.text));
    }
}

} // namespace
