// Per-request cost of post_request on a kept-open loopback connection, beside
// the curl tool making the same request; and the cost of gathering large
// answer bodies (800 KiB against 8000 KiB, just under the size bound; the cost
// must grow linearly).
#include "bench/curl_tool.h"
#include "platform/http_client.h"

#include "tests/support/scripted_server.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using vex_test::scripted_request;
using vex_test::scripted_response;
using vex_test::scripted_server;

const QString query_body =
    QStringLiteral("page=1&rows=20&createTimeStart=2024-05-01&createTimeEnd=2024-05-08&status=");
const QString user_agent = QStringLiteral("Mozilla/5.0 (X11; Linux x86_64) Vexmira-bench");
const QString cookie = QStringLiteral("SESSION=0123456789abcdef; route=r1");
const QByteArray answer = "{\"total\":1,\"records\":42,\"page\":1,\"rows\":[]}";

scripted_server& server()
{
    static scripted_server instance;
    static const bool scripted = [] {
        // Bodies built once; each answer shares them.
        auto bodies = std::make_shared<std::map<QByteArray, QByteArray>>();
        (*bodies)["/body/800"] = QByteArray(800 * 1024, 'x');
        (*bodies)["/body/8000"] = QByteArray(8000 * 1024, 'x');
        instance.set_responder([bodies](const scripted_request& request) {
            const auto found = bodies->find(request.target);
            return found == bodies->end() ? scripted_response::reply(200, answer)
                                          : scripted_response::reply(200, found->second);
        });
        return true;
    }();
    (void)scripted;
    return instance;
}

void post_request_keep_alive(benchmark::State& state)
{
    rg_http_client client;
    const QString url = server().url(QStringLiteral("/ass/outerOrder/load-process"));
    const QStringList header_lines = {QStringLiteral("User-Agent: ") + user_agent};
    for (auto _ : state) {
        const rg_http_response response =
            client.post_request(url, query_body, header_lines, cookie, 10000);
        if (response.status_code != 200 || response.body != answer)
            state.SkipWithError("unexpected answer");
    }
}
BENCHMARK(post_request_keep_alive)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One curl process per request, as a person or script would make it.
void curl_tool_same_request(benchmark::State& state)
{
    run_curl_tool(state,
                  curl_tool_query({}, user_agent, cookie, query_body,
                                  server().url(QStringLiteral("/ass/outerOrder/load-process"))));
}
BENCHMARK(curl_tool_same_request)->Unit(benchmark::kMicrosecond)->UseRealTime();

void gather_large_body(benchmark::State& state)
{
    rg_http_client client;
    const QString url = server().url(QStringLiteral("/body/%1").arg(state.range(0)));
    const qsizetype expected = state.range(0) * 1024;
    for (auto _ : state) {
        const rg_http_response response = client.post_request(url, std::nullopt, {}, {}, 60000);
        if (response.body.size() != expected)
            state.SkipWithError("body cut short");
    }
    state.SetBytesProcessed(state.iterations() * expected);
}
BENCHMARK(gather_large_body)
    ->Arg(800)
    ->Arg(8000)
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Keeps each run's times per iteration so the goals can be judged at the end
// of one run. CPU time is that of the benchmark thread alone: the client's
// own cost, without the scripted server's sending on its threads.
class goal_reporter : public benchmark::ConsoleReporter {
  public:
    struct times {
        double real = 0;
        double cpu = 0;
    };

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                const double n = static_cast<double>(run.iterations);
                const std::string& args = run.run_name.args;
                per_iteration[run.run_name.function_name + (args.empty() ? "" : "/" + args)] = {
                    run.real_accumulated_time / n, run.cpu_accumulated_time / n};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, times> per_iteration;
};

void report_ratio(const goal_reporter& reporter, const char* what, const std::string& part,
                  const std::string& whole, double goal, bool judge_cpu)
{
    const auto p = reporter.per_iteration.find(part);
    const auto w = reporter.per_iteration.find(whole);
    if (p == reporter.per_iteration.end() || w == reporter.per_iteration.end())
        return;
    const double real = p->second.real / w->second.real;
    if (!judge_cpu) {
        std::printf("%s: %.4f real time (goal at most %.2f) %s\n", what, real, goal,
                    real <= goal ? "met" : "MISSED");
        return;
    }
    const double cpu = p->second.cpu / w->second.cpu;
    std::printf("%s: %.4f client CPU time (goal at most %.2f) %s; %.4f real time\n", what, cpu,
                goal, cpu <= goal ? "met" : "MISSED", real);
}

} // namespace

int main(int argc, char** argv)
{
    rg_http_library library;
    benchmark::Initialize(&argc, argv);
    goal_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    report_ratio(reporter, "post_request / curl tool, per request", "post_request_keep_alive",
                 "curl_tool_same_request", 0.1, false);
    report_ratio(reporter, "8000 KiB body / 800 KiB body", "gather_large_body/8000",
                 "gather_large_body/800", 12.0, true);
    benchmark::Shutdown();
    return 0;
}
