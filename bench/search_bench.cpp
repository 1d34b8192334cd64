/*
 * Times two pure steps of a search, splitting a date range into periods and reading the record
 * count out of a portal answer, with no network or window involved. The answers are built in
 * memory before timing starts, and each reader benchmark first checks that the count comes out
 * right, so a fast but wrong read is not reported as a result. Only the hostile answers are judged
 * against a time goal; the other two benchmarks just report their figures.
 */
#include "platform/http_client.h"
#include "portal/periods.h"
#include "portal/order_count_answer.h"
#include "tests/support/large_answers.h"

#include <QString>

#include "bench/goal.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

// A first page of 20 orders as the portal answers an order-count query.
QString twenty_row_answer()
{
    QString rows;
    for (int i = 0; i < 20; ++i) {
        if (i)
            rows += u',';
        // %1 runs from 10 to 29 and %2 cycles through 1 to 8, which keeps the minutes and days
        // valid: row i = 9 gets 19 and 2, so its createTime is 2024-05-02 10:19:00.
        rows +=
            QStringLiteral(
                R"({"operation":"查看","id":"8a8a80%1f0c2","code":"GD2024052%1","title":"通行费争议工单","escapeCode":"ESC%1",)"
                R"("vehicleId":"粤B%1D7","createProvinceName":"广东省","createOrgName":"广东联合电子服务股份有限公司",)"
                R"("createTime":"2024-05-0%2 10:%1:00","timeoutNum":0,"hangUp":0,"offlinePay":1,"type":3,"status":2,)"
                R"("vehicleType":1,"passCount":%1,"finishTime":null,"issuerFee":null,"clientFee":"12.50",)"
                R"("otherFee":null,"entryFee":null,"auditProgress":null,"unitProgress":"待审核"})")
                .arg(10 + i)
                .arg(1 + i % 8);
    }
    // The count to be read is records, 137, not the 20 rows present; at 20 rows a page that makes
    // the 7 pages in total.
    return QStringLiteral(R"({"total":"7","records":"137","page":"1","rows":[)") + rows +
           QStringLiteral("]}");
}

constexpr double hostile_goal_ms = 100;

void BM_build_period_list_widest_choice(benchmark::State& state)
{
    for (auto _ : state) {
        QStringList periods = build_period_list(2020, 1, 2027, 12, 3);
        benchmark::DoNotOptimize(periods);
    }
    state.counters["periods"] = double(build_period_list(2020, 1, 2027, 12, 3).size());
}
BENCHMARK(BM_build_period_list_widest_choice)->Unit(benchmark::kMicrosecond);

void BM_read_order_count_twenty_rows(benchmark::State& state)
{
    const QByteArray answer = twenty_row_answer().toUtf8();
    // No return is needed: after SkipWithError the range-for over state runs no iterations.
    if (read_order_count(answer).count != 137)
        state.SkipWithError("the answer did not count 137");
    for (auto _ : state)
        benchmark::DoNotOptimize(read_order_count(answer));
    state.counters["answer_chars"] = double(answer.size());
}
BENCHMARK(BM_read_order_count_twenty_rows)->Unit(benchmark::kMicrosecond);

// The answers under the size bound hardest to read the count from; goal: each
// read within 100 ms. The slowest read of the iterations is the figure.
void BM_read_order_count_hostile_answer(benchmark::State& state)
{
    // Static, so the large answers are built once and shared by every argument and every repeated
    // call of this function.
    static const std::vector<vex_test::hostile_answer> answers =
        vex_test::hostile_answers(http_body_limit);
    const vex_test::hostile_answer& answer = answers[size_t(state.range(0))];
    state.SetLabel(answer.name);
    if (read_order_count(answer.body).count != answer.count) {
        miss(state, "the answer did not count as it should");
        return;
    }
    double slowest_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(read_order_count(answer.body));
        slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
    }
    state.counters["answer_MiB"] = answer.body.size() / (1024.0 * 1024.0);
    state.counters["slowest_ms"] = slowest_ms;
    std::fprintf(stderr, "%s: %.2f MiB, slowest read %.1f ms (goal <= %.0f) %s\n", answer.name,
                 answer.body.size() / (1024.0 * 1024.0), slowest_ms, hostile_goal_ms,
                 slowest_ms <= hostile_goal_ms ? "MET" : "MISSED");
    if (slowest_ms > hostile_goal_ms) {
        miss(state, "read goal missed");
    }
}
// DenseRange includes both ends, giving indices 0 to 10, so hostile_answers must supply at least
// 11 entries; the index is not bounds-checked.
BENCHMARK(BM_read_order_count_hostile_answer)->DenseRange(0, 10)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return run_judged_benchmarks(argc, argv);
}
