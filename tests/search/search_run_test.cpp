#include "search/search_run.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

const QString period = QStringLiteral("2024年5月1日 - 2024年5月8日");
const QByteArray answer = R"({"total":"1","records":"13","page":"1","rows":[]})";

struct judge_case {
    const char* name;
    rg_query_answer answer;
    std::optional<std::int32_t> count; // nullopt: a failure
    bool page_not_json = false;
    bool session_refused = false;
};

TEST(JudgeAnswer, CountsOnlyRecordsReadFromA200Answer)
{
    const judge_case cases[] = {
        {"whole answer", {200, answer, rg_answer_end::whole}, 13},
        {"cut after records", {200, answer.left(27), rg_answer_end::cut_short}, 13},
        {"cut before records", {200, answer.left(16), rg_answer_end::cut_short}, std::nullopt},
        {"over the size bound, records read",
         {200, answer, rg_answer_end::over_size},
         std::nullopt},
        {"error status with a JSON body", {500, answer, rg_answer_end::whole}, std::nullopt},
        {"no status line", {0, QByteArray(), rg_answer_end::cut_short}, std::nullopt},
        {"empty 200", {200, QByteArray(), rg_answer_end::whole}, std::nullopt},
        {"JSON without records", {200, R"({"total":"1"})", rg_answer_end::whole}, std::nullopt},
        {"top-level array", {200, R"([{"records":"13"}])", rg_answer_end::whole}, std::nullopt},
        {"login page", {200, "<html>登录</html>", rg_answer_end::whole}, std::nullopt, true},
        {"login page cut short", {200, "<html>登", rg_answer_end::cut_short}, std::nullopt, true},
        {"letters are no count", {200, R"({"records":"abc"})", rg_answer_end::whole}, std::nullopt},
        {"null records", {200, R"({"records":null})", rg_answer_end::whole}, std::nullopt},
        {"negative count", {200, R"({"records":-5})", rg_answer_end::whole}, std::nullopt},
        {"session ended",
         {200, R"({"success":false,"msg":"登录超时","records":0})", rg_answer_end::whole},
         std::nullopt,
         false,
         true},
    };
    for (const judge_case& c : cases) {
        SCOPED_TRACE(c.name);
        const rg_period_outcome outcome = judge_answer(period, c.answer);
        EXPECT_EQ(outcome.period_text, period);
        EXPECT_EQ(outcome.status_code, c.answer.status_code);
        EXPECT_EQ(outcome.count, c.count);
        EXPECT_EQ(outcome.succeeded(), c.count.has_value());
        EXPECT_EQ(outcome.page_not_json, c.page_not_json);
        EXPECT_EQ(outcome.session_refused, c.session_refused);
    }
}

} // namespace
