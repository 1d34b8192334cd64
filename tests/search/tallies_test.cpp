#include "search/tallies.h"

#include "tests/support/address_space_limit.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <utility>

namespace {

constexpr std::optional<std::int32_t> unread = std::nullopt;

struct AnswerCase {
    const char* what;
    QString answer;
    std::optional<std::int32_t> count; // unread: the period is a failure
};

void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.what;
}

class ReadOrderCount : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ReadOrderCount, CountsRecordsReadWholeAndNothingElse)
{
    EXPECT_EQ(read_order_count(GetParam().answer).count, GetParam().count)
        << GetParam().answer.toStdString();
}

QString deep_nesting(int depth)
{
    return QString(depth, u'[') + QString(depth, u']');
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ReadOrderCount,
    ::testing::Values(
        AnswerCase{"StringRecords",
                   QStringLiteral(R"({"total":"1","records":"13","page":"1","rows":[]})"), 13},
        AnswerCase{"NumberRecords",
                   QStringLiteral(R"({"total":"1","records":13,"page":"1","rows":[]})"), 13},
        AnswerCase{"RecordsLast",
                   QStringLiteral(R"({"rows":[{"id":"a","passCount":3}],"records":"21"})"), 21},
        AnswerCase{"FractionString", QStringLiteral(R"({"records":"13.9"})"), 13},
        AnswerCase{"FractionNumber", QStringLiteral(R"({"records":13.9})"), 13},
        AnswerCase{"NegativeFractionNumber", QStringLiteral(R"({"records":-3.9})"), -3},
        AnswerCase{"TinyNumber", QStringLiteral(R"({"records":1e-7})"), 0},
        AnswerCase{"TinyNegativeNumber", QStringLiteral(R"({"records":-1e-7})"), 0},
        AnswerCase{"FractionAndExponentNumber", QStringLiteral(R"({"records":1.5e3,"page":"1"})"),
                   1500},
        AnswerCase{"ExponentNumber", QStringLiteral(R"({"records":1e3})"), 1000},
        AnswerCase{"HugeExponentNumber", QStringLiteral(R"({"records":2e20})"), INT_MAX},
        AnswerCase{"LargestDouble", QStringLiteral(R"({"records":1e308})"), INT_MAX},
        // Beyond a double, the JSON reader takes it for an error.
        AnswerCase{"BeyondDouble", QStringLiteral(R"({"records":1e400})"), unread},
        AnswerCase{"HugeNegativeExponentNumber", QStringLiteral(R"({"records":-1e300})"), INT_MIN},
        AnswerCase{"JustBelowTheLimit", QStringLiteral(R"({"records":2147483646.99})"), 2147483646},
        AnswerCase{"JustAboveTheNegativeLimit", QStringLiteral(R"({"records":-2147483647.5})"),
                   -2147483647},
        AnswerCase{"NegativeString", QStringLiteral(R"({"records":"-5"})"), -5},
        AnswerCase{"NegativeNumber", QStringLiteral(R"({"records":-5})"), -5},
        AnswerCase{"ExponentString", QStringLiteral(R"({"records":"2e20"})"), 2},
        AnswerCase{"SignAndBlanks", QStringLiteral(R"({"records":"  +7 orders"})"), 7},
        // The portal's own answer, read whole: it counts 0.
        AnswerCase{"Letters", QStringLiteral(R"({"records":"abc"})"), 0},
        AnswerCase{"EmptyString", QStringLiteral(R"({"records":""})"), 0},
        AnswerCase{"HugeString", QStringLiteral(R"({"records":"99999999999999999999"})"), INT_MAX},
        AnswerCase{"HugeNegativeString", QStringLiteral(R"({"records":"-99999999999"})"), INT_MIN},
        AnswerCase{"HugeNumber", QStringLiteral(R"({"records":99999999999})"), INT_MAX},
        AnswerCase{"HugeUnsignedNumber", QStringLiteral(R"({"records":18446744073709551615})"),
                   INT_MAX},
        AnswerCase{"HugeNegativeNumber", QStringLiteral(R"({"records":-99999999999})"), INT_MIN},
        AnswerCase{"True", QStringLiteral(R"({"records":true})"), 0},
        AnswerCase{"Null", QStringLiteral(R"({"records":null})"), 0},
        AnswerCase{"Object", QStringLiteral(R"({"records":{"n":13}})"), 0},
        AnswerCase{"Array", QStringLiteral(R"({"records":[13]})"), 0},
        AnswerCase{"Missing", QStringLiteral(R"({"total":"13","page":"1"})"), unread},
        AnswerCase{"CutAfterRecords", QStringLiteral(R"({"total":"1","records":"13")"), 13},
        AnswerCase{"CutAfterRecordsComma", QStringLiteral(R"({"total":"1","records":"13",)"), 13},
        AnswerCase{"CutInTheNextName", QStringLiteral(R"({"total":"1","records":"13","pa)"), 13},
        AnswerCase{"CutInRows",
                   QStringLiteral(
                       R"({"total":"1","records":13,"page":"1","rows":[{"id":"9","title":"通行)"),
                   13},
        AnswerCase{"CutInsideRecords", QStringLiteral(R"({"total":"1","records":"1)"), unread},
        AnswerCase{"CutAfterTheColon", QStringLiteral(R"({"total":"1","records":)"), unread},
        AnswerCase{"CutInTheName", QStringLiteral(R"({"total":"1","reco)"), unread},
        AnswerCase{"CutInsideAnObjectValue", QStringLiteral(R"({"records":{"n":13)"), unread},
        AnswerCase{"CutInsideTrue", QStringLiteral(R"({"records":tr)"), unread},
        // An answer that ends as announced, its length short.
        AnswerCase{"EndsInsideTheNumber", QStringLiteral(R"({"total":"1","records":57)"), unread},
        AnswerCase{"EndsAfterTheNumberAndABlank", QStringLiteral(R"({"records":57 )"), 57},
        AnswerCase{"GarbageAfterRecords", QStringLiteral(R"({"records":"13"}<html>)"), 13},
        AnswerCase{"NestingTooDeepAfterRecords",
                   QStringLiteral(R"({"records":"13","rows":)") + deep_nesting(5000) + u'}', 13},
        AnswerCase{"NestingTooDeepInsideRecords",
                   QStringLiteral(R"({"records":)") + deep_nesting(5000) + u'}', unread},
        AnswerCase{"NestingTooDeepBeforeRecords",
                   QStringLiteral(R"({"rows":)") + deep_nesting(5000) +
                       QStringLiteral(R"(,"records":"13"})"),
                   unread},
        AnswerCase{"HtmlPage",
                   QStringLiteral(
                       "<html><head><title>502 Bad Gateway</title></head><body>13</body></html>"),
                   unread},
        AnswerCase{"Empty", QString(), unread},
        AnswerCase{"Blanks", QStringLiteral(" \r\n "), unread},
        AnswerCase{"TopLevelArray", QStringLiteral(R"([{"records":"13"}])"), unread},
        AnswerCase{"TopLevelString", QStringLiteral(R"("13")"), unread},
        AnswerCase{"TopLevelNumber", QStringLiteral("13"), unread},
        AnswerCase{"CommentBeforeValue", QStringLiteral(R"({"records":/* count */"13"})"), 13},
        AnswerCase{"EscapedQuoteInValue", QStringLiteral(R"({"records":"1\"3","page":"1"})"), 1},
        AnswerCase{"LaterDuplicateWins",
                   QStringLiteral(R"({"records":"13","page":"1","records":"5"})"), 5},
        // The later value would replace the first one, but it was cut.
        AnswerCase{"LaterDuplicateCut", QStringLiteral(R"({"records":"13","records":"5)"), unread},
        AnswerCase{"NestedNameDoesNotCount",
                   QStringLiteral(R"({"records":"13","rows":[{"records":"2"}]})"), 13},
        AnswerCase{"OnlyNested", QStringLiteral(R"({"page":"1","rows":[{"records":"2"}]})"),
                   unread},
        AnswerCase{"ErrorBeforeRecords", QStringLiteral(R"({"total":1 2,"records":"13"})"), unread},
        AnswerCase{"NonAsciiAround",
                   QStringLiteral(R"({"createOrgName":"广东省高速公路","records":"8"})"), 8}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(ReadOrderCount, TellsPagesFromJson)
{
    const std::pair<QString, bool> cases[] = {
        {QStringLiteral("<!DOCTYPE html><html><body>登录</body></html>"), true},
        {QStringLiteral("  \r\n<html>"), true},
        {QStringLiteral("系统维护中"), true},
        {QString(), false},
        {QStringLiteral(" \r\n "), false},
        {QStringLiteral(R"({"total":"1"})"), false},
        {QStringLiteral(R"({"total":"1",)"), false},
        {QStringLiteral("[1,2]"), false},
        {QStringLiteral("13"), false},
        {QStringLiteral(R"({"records":"5"})"), false},
    };
    for (const auto& [text, page] : cases)
        EXPECT_EQ(read_order_count(text).not_json, page) << text.toStdString();
}

QString answer_with_rows(const QString& before_rows, const QString& after_rows)
{
    const QString row = QStringLiteral(
        R"({"id":"8a8a","title":"通行费争议","createTime":"2024-05-01 10:00:00","passCount":3,"finishTime":null})");
    return QStringLiteral("{") + before_rows + QStringLiteral(R"("rows":[)") + row + u',' + row +
           u',' + row + QStringLiteral("]") + after_rows + QStringLiteral("}");
}

// Cut after any character, an answer counts only once its "records" value
// arrived whole. A number at the very end may have lost digits and counts
// nothing, whether the transfer broke or the portal's length was short.
TEST(ReadOrderCount, AnswerCutAtEveryCharacter)
{
    const struct {
        QString answer;
        QString records_member;
    } cases[] = {
        {answer_with_rows(QStringLiteral(R"("total":"1","records":"137","page":"1",)"), QString()),
         QStringLiteral(R"("records":"137")")},
        {answer_with_rows(QStringLiteral(R"("total":"1","records":137,"page":"1",)"), QString()),
         QStringLiteral(R"("records":137)")},
        {answer_with_rows(QStringLiteral(R"("total":"1",)"), QStringLiteral(R"(,"records":"137")")),
         QStringLiteral(R"("records":"137")")},
    };
    for (const auto& c : cases) {
        const qsizetype member_end = c.answer.indexOf(c.records_member) + c.records_member.size();
        const bool is_number = !c.records_member.endsWith(u'"');
        for (qsizetype length = 0; length <= c.answer.size(); ++length) {
            const QString part = c.answer.left(length);
            SCOPED_TRACE(part.toStdString());
            const bool counts = length > member_end || (length == member_end && !is_number);
            ASSERT_EQ(read_order_count(part).count, counts ? 137 : unread);
        }
    }
}

// The reader's tree of a million values cannot be had: the period fails, and
// the program goes on.
TEST(ReadOrderCount, MemoryRunningOutIsAFailureNotAnEnd)
{
    if (!vex_test::address_space_limit::available())
        GTEST_SKIP() << "the address space cannot be limited here";
    // Exit codes: 0 as expected, 1 not, 2 no limit could be set.
    EXPECT_EXIT(
        {
            QString answer = QStringLiteral(R"({"records":"5","rows":[0)");
            answer.reserve(2 * 1024 * 1024);
            while (answer.size() < 2 * 1024 * 1024 - 2)
                answer += QStringLiteral(",0");
            answer += QStringLiteral("]}");
            std::optional<std::int32_t> count = 0;
            {
                // First, before a full read leaves its freed memory in the heap.
                const vex_test::address_space_limit limit(32 * 1024 * 1024);
                if (!limit.active())
                    std::_Exit(2);
                count = read_order_count(answer).count;
            }
            std::_Exit(count == unread && read_order_count(answer).count == 5 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(OrderTotal, AddsInThirtyTwoBitTwosComplement)
{
    const std::int32_t cases[][3] = {
        {0, 13, 13},
        {40, 5, 45},
        {10, -3, 7},
        {0, -3, -3},
        {INT_MAX, 1, INT_MIN},
        {INT_MIN, -1, INT_MAX},
        {INT_MAX, INT_MAX, -2},
        {INT_MIN, INT_MIN, 0},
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
        // A run's own sum does not wrap as the running total does.
        {run_summary_line({2, 0, std::int64_t(INT_MAX) * 2}),
         QStringLiteral("> 本次检索：共 2 个周期，成功 2 个，失败 0 个，工单数 4294967294")},
        {run_summary_line({1, 2, -5}),
         QStringLiteral("> 本次检索：共 3 个周期，成功 1 个，失败 2 个，工单数 -5")},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(text, expected);
}

struct TimeLeftCase {
    qsizetype periods_left;
    int pause_ms;
    qint64 mean_answer_ms;
    const char16_t* text;
};

TEST(TimeLeft, FromPeriodsLeftPauseAndMeanAnswerTime)
{
    const TimeLeftCase cases[] = {
        // The default range at 6 days: 305 periods of 6 s, answers of 0.2 s.
        {305, 6000, 200, u"剩余约 32 分钟"},
        {305, 6000, 0, u"剩余约 31 分钟"}, // 30.5 minutes rounds up
        {250, 6000, 0, u"剩余约 25 分钟"},
        {4, 6000, 4000, u"剩余约 40 秒"},
        {1, 6000, 0, u"剩余约 6 秒"},
        {1, 6000, 1, u"剩余约 7 秒"}, // a started second counts
        {10, 5900, 0, u"剩余约 59 秒"},
        {10, 5950, 0, u"剩余约 1 分钟"}, // 59.5 s shows as a minute, not as "60 秒"
        {15, 6000, 0, u"剩余约 2 分钟"}, // 90 s
        {14, 6000, 0, u"剩余约 1 分钟"}, // 84 s
        {0, 6000, 300, u"剩余约 0 秒"},
        {3, 0, 0, u"剩余约 0 秒"},
        {3, 20, 0, u"剩余约 1 秒"},
        // The widest choice at 3 days: about 970 periods, beyond an hour.
        {970, 6000, 150, u"剩余约 99 分钟"},
        // Nonsense in never shrinks the estimate below the pauses.
        {2, 6000, -500, u"剩余约 12 秒"},
    };
    for (const TimeLeftCase& c : cases) {
        SCOPED_TRACE(c.periods_left);
        EXPECT_EQ(time_left_text(c.periods_left, c.pause_ms, c.mean_answer_ms),
                  QString::fromUtf16(c.text));
    }
}

} // namespace
