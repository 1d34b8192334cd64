// Cost of post_request on a kept-open TLS connection to a listener whose
// authority comes from CaFile, beside one curl process making the same
// requests over one TLS connection. Goal: a median of at most 1.1 times the
// curl tool's, with one handshake per run of requests. Both sides trust the
// listener's authority alone: curl is given it with --cacert, and the client
// is given it as its system store besides CaFile. What reading the whole
// system store adds to a fresh client is shown beside them, not judged.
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

// A fresh client per iteration, as each main window has one: its first
// request makes the one handshake, every other reuses the connection.
// `system_store`: the client's own default store (the system's bundle and
// directory) rather than the listener's authority alone.
void tls_keep_alive_run(benchmark::State& state, bool system_store)
{
    if (!certificates().made() || !listener().started()) {
        state.SkipWithError("no certificates or listener");
        return;
    }
    const QString url = query_url();
    const QStringList header_lines = {QStringLiteral("User-Agent: ") + user_agent};
    const QString ca = certificates().path(QStringLiteral("ca.pem"));
    for (auto _ : state) {
        const int handshakes_before = listener().handshake_count();
        rg_http_client client(system_store ? QString() : ca);
        client.set_portal_ca_file(listener().url(QString()), ca);
        for (int i = 0; i < requests_per_run; ++i) {
            const rg_http_response response =
                client.post_request(url, query_body, header_lines, cookie, 10000);
            if (response.status_code != 200 || response.body != answer) {
                state.SkipWithError("unexpected answer");
                return;
            }
        }
        if (listener().handshake_count() - handshakes_before != 1) {
            state.SkipWithError("not one handshake for the run");
            return;
        }
    }
}
void post_request_tls_keep_alive(benchmark::State& state)
{
    tls_keep_alive_run(state, false);
}
BENCHMARK(post_request_tls_keep_alive)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

void post_request_tls_keep_alive_system_store(benchmark::State& state)
{
    tls_keep_alive_run(state, true);
}
BENCHMARK(post_request_tls_keep_alive_system_store)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

// The same requests from one curl process over one TLS connection.
void curl_tool_tls_requests(benchmark::State& state)
{
    if (!certificates().made() || !listener().started()) {
        state.SkipWithError("no certificates or listener");
        return;
    }
    run_curl_tool(state,
                  curl_tool_queries({"--http1.1", "--cacert",
                                     certificates().path(QStringLiteral("ca.pem")).toStdString()},
                                    user_agent, cookie, query_body, query_url(), requests_per_run));
}
BENCHMARK(curl_tool_tls_requests)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

} // namespace

// Exits nonzero when the goal is missed.
int main(int argc, char** argv)
{
    rg_http_library library;
    benchmark::Initialize(&argc, argv);
    goal_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const bool met =
        reporter.judge("post_request over TLS / curl tool over TLS, median per run",
                       "post_request_tls_keep_alive", "curl_tool_tls_requests", 1.1, false);
    // Shown only: curl is not given the system's store.
    const auto system = reporter.per_iteration.find("post_request_tls_keep_alive_system_store");
    const auto curl = reporter.per_iteration.find("curl_tool_tls_requests");
    if (system != reporter.per_iteration.end() && curl != reporter.per_iteration.end())
        std::printf("post_request over TLS with the whole system store / curl tool over TLS with "
                    "ca.pem alone, median per run: %.4f real time (not judged)\n",
                    system->second.real / curl->second.real);
    benchmark::Shutdown();
    return met ? 0 : 1;
}
