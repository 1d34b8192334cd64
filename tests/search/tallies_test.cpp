#include "search/tallies.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <utility>

namespace {

struct AnswerCase {
    const char* what;
    QString answer;
    std::int32_t count;
};

void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.what;
}

class ReadOrderCount : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ReadOrderCount, TakesTheLeadingIntegerOfRecords)
{
    EXPECT_EQ(read_order_count(GetParam().answer), GetParam().count)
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
        AnswerCase{"FractionAndExponentNumber", QStringLiteral(R"({"records":1.5e3,"page":"1"})"),
                   1500},
        AnswerCase{"ExponentNumber", QStringLiteral(R"({"records":1e3})"), 1000},
        AnswerCase{"NegativeString", QStringLiteral(R"({"records":"-5"})"), -5},
        AnswerCase{"NegativeNumber", QStringLiteral(R"({"records":-5})"), -5},
        AnswerCase{"SignAndBlanks", QStringLiteral(R"({"records":"  +7 orders"})"), 7},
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
        AnswerCase{"Missing", QStringLiteral(R"({"total":"13","page":"1"})"), 0},
        AnswerCase{"Object", QStringLiteral(R"({"records":{"n":13}})"), 0},
        AnswerCase{"Array", QStringLiteral(R"({"records":[13]})"), 0},
        AnswerCase{"CutAfterRecords", QStringLiteral(R"({"total":"1","records":"13")"), 13},
        AnswerCase{"CutAfterRecordsComma", QStringLiteral(R"({"total":"1","records":"13",)"), 13},
        AnswerCase{"CutInTheNextName", QStringLiteral(R"({"total":"1","records":"13","pa)"), 13},
        AnswerCase{"CutInRows",
                   QStringLiteral(
                       R"({"total":"1","records":13,"page":"1","rows":[{"id":"9","title":"通行)"),
                   13},
        AnswerCase{"CutInsideRecords", QStringLiteral(R"({"total":"1","records":"1)"), 0},
        AnswerCase{"GarbageAfterRecords", QStringLiteral(R"({"records":"13"}<html>)"), 13},
        AnswerCase{"NestingTooDeepAfterRecords",
                   QStringLiteral(R"({"records":"13","rows":)") + deep_nesting(5000) + u'}', 13},
        // An escape in a later value makes the whole answer be read.
        AnswerCase{"NestingTooDeepAfterRecordsAndAnEscape",
                   QStringLiteral(R"({"records":"13","title":"\u0041","rows":)") +
                       deep_nesting(5000) + u'}',
                   13},
        AnswerCase{"NestingTooDeepBeforeRecords",
                   QStringLiteral(R"({"rows":)") + deep_nesting(5000) +
                       QStringLiteral(R"(,"records":"13"})"),
                   0},
        AnswerCase{"HtmlPage",
                   QStringLiteral(
                       "<html><head><title>502 Bad Gateway</title></head><body>13</body></html>"),
                   0},
        AnswerCase{"Empty", QString(), 0}, AnswerCase{"Blanks", QStringLiteral(" \r\n "), 0},
        AnswerCase{"TopLevelArray", QStringLiteral(R"([{"records":"13"}])"), 0},
        AnswerCase{"TopLevelString", QStringLiteral(R"("13")"), 0},
        AnswerCase{"TopLevelNumber", QStringLiteral("13"), 0},
        AnswerCase{"BlanksAroundColon", QStringLiteral("{\"records\" :\r\n \"13\"}"), 13},
        AnswerCase{"CommentBeforeValue", QStringLiteral(R"({"records":/* count */"13"})"), 13},
        AnswerCase{"EscapedQuoteInValue", QStringLiteral(R"({"records":"1\"3","page":"1"})"), 1},
        AnswerCase{"LaterDuplicateWins",
                   QStringLiteral(R"({"records":"13","page":"1","records":"5"})"), 5},
        AnswerCase{"EscapedLaterDuplicateWins",
                   QStringLiteral(R"({"records":"13","rec\u006frds":"4"})"), 4},
        AnswerCase{"NameInAnEarlierValue",
                   QStringLiteral(R"({"title":"records of May","records":"6"})"), 6},
        AnswerCase{"NestedNameDoesNotCount",
                   QStringLiteral(R"({"records":"13","rows":[{"records":"2"}]})"), 13},
        AnswerCase{"OnlyNested", QStringLiteral(R"({"page":"1","rows":[{"records":"2"}]})"), 0},
        AnswerCase{"ErrorBeforeRecords", QStringLiteral(R"({"total":1 2,"records":"13"})"), 0},
        AnswerCase{"NonAsciiAround",
                   QStringLiteral(R"({"createOrgName":"广东省高速公路","records":"8"})"), 8}),
    [](const auto& info) { return std::string(info.param.what); });

QString answer_with_rows(const QString& before_rows, const QString& after_rows)
{
    const QString row = QStringLiteral(
        R"({"id":"8a8a","title":"通行费争议","createTime":"2024-05-01 10:00:00","passCount":3,"finishTime":null})");
    return QStringLiteral("{") + before_rows + QStringLiteral(R"("rows":[)") + row + u',' + row +
           u',' + row + QStringLiteral("]") + after_rows + QStringLiteral("}");
}

// Cut after any byte, an answer counts what of its "records" value arrived:
// a string only once whole, a number as far as its digits came.
TEST(ReadOrderCount, AnswerCutAtEveryByte)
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
            std::int32_t expected = length >= member_end ? 137 : 0;
            if (is_number && length < member_end && length > member_end - 3)
                expected = QStringLiteral("137").left(length - (member_end - 3)).toInt();
            ASSERT_EQ(read_order_count(c.answer.left(length)), expected)
                << c.answer.left(length).toStdString();
        }
    }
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
        {order_total_text(45), QStringLiteral("工单数：45")},
        {order_total_text(INT_MIN), QStringLiteral("工单数：-2147483648")},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(text, expected);
}

} // namespace
