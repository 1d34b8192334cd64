// Cost of post_request on a kept-open loopback connection, beside libcurl
// driven bare in this process making the same requests over one connection
// (goal: in runs taken in pairs, a median ratio of at most 1.05 to
// libcurl's); beside it, not judged, one curl tool process making them, its
// figure including its process start; and the cost of gathering large answer
// bodies (800 KiB against 8000 KiB, just under the size bound; the cost must
// grow linearly).
#include "bench/curl_tool.h"
#include "platform/http_client.h"

#include "tests/support/scripted_server.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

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
            // Requests are counted, not kept: a run's hundreds of thousands
            // would otherwise grow without end.
            instance.forget_requests();
            const auto found = bodies->find(request.target);
            return found == bodies->end() ? scripted_response::reply(200, answer)
                                          : scripted_response::reply(200, found->second);
        });
        return true;
    }();
    (void)scripted;
    return instance;
}

// One run: a fresh client, as each main window has one: one connection,
// requests_per_run requests on it. Whether every answer was the expected one.
bool keep_alive_once()
{
    static const QString url = server().url(QStringLiteral("/ass/outerOrder/load-process"));
    static const QStringList header_lines = {QStringLiteral("User-Agent: ") + user_agent};
    rg_http_client client;
    for (int i = 0; i < requests_per_run; ++i) {
        const rg_http_response response =
            client.post_request(url, query_body, header_lines, cookie, 10000);
        if (response.status_code != 200 || response.body != answer)
            return false;
    }
    return true;
}

void post_request_keep_alive(benchmark::State& state)
{
    for (auto _ : state) {
        if (!keep_alive_once()) {
            state.SkipWithError("unexpected answer");
            return;
        }
    }
}
BENCHMARK(post_request_keep_alive)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly(true);

// The same requests from libcurl alone, in this process, over one connection.
void libcurl_bare_same_requests(benchmark::State& state)
{
    run_libcurl_bare(state, server().url(QStringLiteral("/ass/outerOrder/load-process")),
                     user_agent, cookie, query_body, answer);
}
BENCHMARK(libcurl_bare_same_requests)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly(true);

// The same requests from one curl process over one connection.
void curl_tool_same_requests(benchmark::State& state)
{
    run_curl_tool(state,
                  curl_tool_queries({}, user_agent, cookie, query_body,
                                    server().url(QStringLiteral("/ass/outerOrder/load-process")),
                                    requests_per_run));
}
BENCHMARK(curl_tool_same_requests)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly(true);

// One answer of `kib` KiB gathered whole.
bool gather_body(rg_http_client& client, int kib)
{
    const QString url = server().url(QStringLiteral("/body/%1").arg(kib));
    return client.post_request(url, std::nullopt, {}, {}, 60000).body.size() == kib * 1024;
}

void gather_large_body(benchmark::State& state)
{
    rg_http_client client;
    for (auto _ : state) {
        if (!gather_body(client, int(state.range(0))))
            state.SkipWithError("body cut short");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 1024);
}
// Repeated and interleaved as the other cases: one run of each was at the
// mercy of whatever else the machine did meanwhile.
BENCHMARK(gather_large_body)
    ->Arg(800)
    ->Arg(8000)
    ->MinTime(0.5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly(true);

} // namespace

// Exits nonzero when a goal is missed.
int main(int argc, char** argv)
{
    rg_http_library library;
    // The judged comparisons' pairs, in processes started for them below.
    const std::string wanted = pairs_wanted(argc, argv);
    if (wanted == "queries") {
        libcurl_bare_peer peer(server().url(QStringLiteral("/ass/outerOrder/load-process")),
                               user_agent, cookie, query_body, answer, QString());
        return hand_over_pairs(
            run_in_pairs([] { return keep_alive_once(); }, [&] { return peer.run(); }));
    }
    if (wanted == "bodies") {
        // One client for both, as for a run's queries; the CPU time of the
        // thread that gathers them.
        rg_http_client client;
        return hand_over_pairs(run_in_pairs([&] { return gather_body(client, 8000); },
                                            [&] { return gather_body(client, 800); },
                                            pair_clock::thread_cpu));
    }
    if (!wanted.empty())
        return 1;
    std::vector<char*> arguments = taking_turns(argc, argv);
    int count = int(arguments.size()) - 1;
    benchmark::Initialize(&count, arguments.data());
    goal_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Judged in pairs of runs taken after the cases above, in fresh
    // processes; their medians' ratio is shown beside.
    bool met = judge_pairs("post_request / libcurl bare, same process",
                           pairs_in_fresh_processes("queries"), 1.05);
    reporter.show("post_request / libcurl bare, same process, ratio of the medians of the turns "
                  "above",
                  "post_request_keep_alive", "libcurl_bare_same_requests");
    reporter.show("post_request / curl tool, including the tool's process start, median per run",
                  "post_request_keep_alive", "curl_tool_same_requests");
    met = judge_pairs("8000 KiB body / 800 KiB body, client thread",
                      pairs_in_fresh_processes("bodies"), 12.0, "CPU time") &&
          met;
    reporter.show("8000 KiB body / 800 KiB body, client thread, ratio of the medians of the turns "
                  "above",
                  "gather_large_body/8000", "gather_large_body/800", true);
    benchmark::Shutdown();
    return met ? 0 : 1;
}
