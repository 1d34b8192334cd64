#include "search/periods.h"
#include "search/tallies.h"

#include <QString>

#include <benchmark/benchmark.h>

namespace {

// A first page of 20 orders as the portal answers an order-count query.
QString twenty_row_answer()
{
    QString rows;
    for (int i = 0; i < 20; ++i) {
        if (i)
            rows += u',';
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
    return QStringLiteral(R"({"total":"7","records":"137","page":"1","rows":[)") + rows +
           QStringLiteral("]}");
}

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
    const QString answer = twenty_row_answer();
    if (read_order_count(answer).count != 137)
        state.SkipWithError("the answer did not count 137");
    for (auto _ : state)
        benchmark::DoNotOptimize(read_order_count(answer));
    state.counters["answer_chars"] = double(answer.size());
}
BENCHMARK(BM_read_order_count_twenty_rows)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
