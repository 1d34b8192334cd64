// Per-request cost of post_request on a kept-open TLS connection to a
// listener whose authority comes from CaFile, beside the curl tool making the
// same request over TLS (its own process, connection and handshake). Goal: at
// most 0.1 of the curl tool's time, with one handshake per run.
#include "bench/curl_tool.h"
#include "platform/http_client.h"

#include "tests/support/tls_listener.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using vex_test::test_certificates;
using vex_test::tls_answer;
using vex_test::tls_listener;
using vex_test::tls_request;

const QString query_body =
    QStringLiteral("page=1&rows=20&createTimeStart=2024-05-01&createTimeEnd=2024-05-08&status=");
const QString user_agent = QStringLiteral("Mozilla/5.0 (X11; Linux x86_64) Vexmira-bench");
const QString cookie = QStringLiteral("SESSION=0123456789abcdef; route=r1");
const QByteArray answer = "{\"total\":1,\"records\":42,\"page\":1,\"rows\":[]}";

test_certificates& certificates()
{
    static test_certificates instance;
    return instance;
}

tls_listener& listener()
{
    static tls_listener instance(certificates().path(QStringLiteral("server.pem")),
                                 certificates().path(QStringLiteral("server.key")));
    static const bool scripted = [] {
        instance.set_responder([](const tls_request&) {
            return tls_answer{200, answer, {}, "application/json;charset=UTF-8"};
        });
        return true;
    }();
    (void)scripted;
    return instance;
}

QString query_url()
{
    return listener().url(QStringLiteral("/ass/outerOrder/load-process"));
}

// Each run is a fresh client, as each main window has one: its first request
// makes the one handshake of the run, every other reuses the connection.
void post_request_tls_keep_alive(benchmark::State& state)
{
    if (!certificates().made() || !listener().started()) {
        state.SkipWithError("no certificates or listener");
        return;
    }
    rg_http_client client;
    client.set_portal_ca_file(listener().url(QString()),
                              certificates().path(QStringLiteral("ca.pem")));
    const QString url = query_url();
    const QStringList header_lines = {QStringLiteral("User-Agent: ") + user_agent};
    const int handshakes_before = listener().handshake_count();
    for (auto _ : state) {
        const rg_http_response response =
            client.post_request(url, query_body, header_lines, cookie, 10000);
        if (response.status_code != 200 || response.body != answer) {
            state.SkipWithError("unexpected answer");
            break;
        }
    }
    const int handshakes = listener().handshake_count() - handshakes_before;
    state.counters["handshakes"] = handshakes;
    if (handshakes != 1)
        state.SkipWithError("not one handshake for the run");
}
BENCHMARK(post_request_tls_keep_alive)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One curl process per request, as a person or script would make it.
void curl_tool_tls_request(benchmark::State& state)
{
    if (!certificates().made() || !listener().started()) {
        state.SkipWithError("no certificates or listener");
        return;
    }
    run_curl_tool(state,
                  curl_tool_query({"--fail", "--http1.1", "--cacert",
                                   certificates().path(QStringLiteral("ca.pem")).toStdString()},
                                  user_agent, cookie, query_body, query_url()));
}
BENCHMARK(curl_tool_tls_request)->Unit(benchmark::kMicrosecond)->UseRealTime();

class goal_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                real_per_iteration[run.run_name.function_name] =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> real_per_iteration;
};

} // namespace

int main(int argc, char** argv)
{
    rg_http_library library;
    benchmark::Initialize(&argc, argv);
    goal_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto part = reporter.real_per_iteration.find("post_request_tls_keep_alive");
    const auto whole = reporter.real_per_iteration.find("curl_tool_tls_request");
    if (part != reporter.real_per_iteration.end() && whole != reporter.real_per_iteration.end()) {
        const double ratio = part->second / whole->second;
        std::printf("post_request over kept-open TLS / curl tool over TLS, per request: %.4f real "
                    "time (goal at most 0.10) %s\n",
                    ratio, ratio <= 0.1 ? "met" : "MISSED");
    }
    benchmark::Shutdown();
    return 0;
}
