// Cost of post_request on a kept-open TLS connection to a listener whose
// authority comes from CaFile, beside libcurl driven bare in this process
// making the same requests over one TLS connection. Goal: in runs taken in
// pairs, a median ratio of at most 1.05 to libcurl's, with one handshake per
// run of requests. Both sides trust the listener's authority alone: libcurl
// is given it as CAINFO, and the client is given it as its system store
// besides CaFile. Then both sides read the whole system bundle with the
// authority appended, as one file (goal as above). Shown beside them, not
// judged: the curl tool making the same requests (its figure includes
// starting its process), and the client on its own default store.
#include "bench/curl_tool.h"
#include "platform/http_client.h"

#include "tests/support/tls_listener.h"

#include <QFile>
#include <QTemporaryDir>

#include <curl/curl.h>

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
        instance.set_keeps_requests(false);
        return true;
    }();
    (void)scripted;
    return instance;
}

QString query_url()
{
    return listener().url(QStringLiteral("/ass/outerOrder/load-process"));
}

// libcurl's own bundle followed by the listener's authority; empty when
// either cannot be read.
QString system_and_listener_bundle()
{
    static QTemporaryDir folder;
    static const QString path = []() -> QString {
        const char* system = nullptr;
        QByteArray text;
        if (CURL* probe = curl_easy_init()) {
            if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &system) == CURLE_OK && system) {
                QFile file(QFile::decodeName(system));
                if (file.open(QIODevice::ReadOnly))
                    text = file.readAll();
            }
            curl_easy_cleanup(probe);
        }
        QFile ca(certificates().path(QStringLiteral("ca.pem")));
        if (text.isEmpty() || !folder.isValid() || !ca.open(QIODevice::ReadOnly))
            return {};
        text += '\n' + ca.readAll();
        QFile out(folder.filePath(QStringLiteral("system-and-listener.pem")));
        if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size())
            return {};
        return out.fileName();
    }();
    return path;
}

// One run: a fresh client, as each main window has one; its first request
// makes the one handshake, every other reuses the connection. Empty when all
// went right, else what went wrong. `system_bundle`: the client's system
// store; empty for its own default (the system's bundle and directory).
const char* tls_keep_alive_once(const QString& system_bundle)
{
    static const QString url = query_url();
    static const QStringList header_lines = {QStringLiteral("User-Agent: ") + user_agent};
    static const QString ca = certificates().path(QStringLiteral("ca.pem"));
    const int handshakes_before = listener().handshake_count();
    rg_http_client client(system_bundle);
    client.set_portal_ca_file(listener().url(QString()), ca);
    for (int i = 0; i < requests_per_run; ++i) {
        const rg_http_response response =
            client.post_request(url, query_body, header_lines, cookie, 10000);
        if (response.status_code != 200 || response.body != answer)
            return "unexpected answer";
    }
    if (listener().handshake_count() - handshakes_before != 1)
        return "not one handshake for the run";
    return nullptr;
}

void tls_keep_alive_run(benchmark::State& state, const QString& system_bundle)
{
    if (!certificates().made() || !listener().started()) {
        state.SkipWithError("no certificates or listener");
        return;
    }
    for (auto _ : state) {
        if (const char* fault = tls_keep_alive_once(system_bundle)) {
            state.SkipWithError(fault);
            return;
        }
    }
}
void post_request_tls_keep_alive(benchmark::State& state)
{
    tls_keep_alive_run(state, certificates().path(QStringLiteral("ca.pem")));
}
BENCHMARK(post_request_tls_keep_alive)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly(true);

void post_request_tls_keep_alive_system_store(benchmark::State& state)
{
    tls_keep_alive_run(state, QString());
}
BENCHMARK(post_request_tls_keep_alive_system_store)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly(true);

void libcurl_bare_tls_requests(benchmark::State& state)
{
    if (!certificates().made() || !listener().started()) {
        state.SkipWithError("no certificates or listener");
        return;
    }
    run_libcurl_bare(state, query_url(), user_agent, cookie, query_body, answer,
                     certificates().path(QStringLiteral("ca.pem")));
}
BENCHMARK(libcurl_bare_tls_requests)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly(true);

void libcurl_bare_tls_requests_system_bundle(benchmark::State& state)
{
    if (!certificates().made() || !listener().started() || system_and_listener_bundle().isEmpty()) {
        state.SkipWithError("no certificates, listener or system bundle");
        return;
    }
    run_libcurl_bare(state, query_url(), user_agent, cookie, query_body, answer,
                     system_and_listener_bundle());
}
BENCHMARK(libcurl_bare_tls_requests_system_bundle)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(repetitions)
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
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly(true);

void post_request_tls_keep_alive_system_bundle(benchmark::State& state)
{
    if (system_and_listener_bundle().isEmpty()) {
        state.SkipWithError("no system bundle");
        return;
    }
    tls_keep_alive_run(state, system_and_listener_bundle());
}
BENCHMARK(post_request_tls_keep_alive_system_bundle)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly(true);

void curl_tool_tls_requests_system_bundle(benchmark::State& state)
{
    if (!certificates().made() || !listener().started() || system_and_listener_bundle().isEmpty()) {
        state.SkipWithError("no certificates, listener or system bundle");
        return;
    }
    run_curl_tool(state, curl_tool_queries(
                             {"--http1.1", "--cacert", system_and_listener_bundle().toStdString()},
                             user_agent, cookie, query_body, query_url(), requests_per_run));
}
BENCHMARK(curl_tool_tls_requests_system_bundle)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(repetitions)
    ->ReportAggregatesOnly(true);

// The pairs of one judged comparison, `store` being "ca.pem" or "bundle"
// (the system bundle and ca.pem): both sides are given the very same file.
paired_figures pairs_of(const std::string& store)
{
    if (!certificates().made() || !listener().started())
        return {};
    const QString file = store == "ca.pem"   ? certificates().path(QStringLiteral("ca.pem"))
                         : store == "bundle" ? system_and_listener_bundle()
                                             : QString();
    if (file.isEmpty())
        return {};
    libcurl_bare_peer peer(query_url(), user_agent, cookie, query_body, answer, file);
    return run_in_pairs([&] { return !tls_keep_alive_once(file); }, [&] { return peer.run(); });
}

} // namespace

// Exits nonzero when the goal is missed.
int main(int argc, char** argv)
{
    rg_http_library library;
    const std::string wanted = pairs_wanted(argc, argv);
    if (!wanted.empty())
        return hand_over_pairs(pairs_of(wanted));
    std::vector<char*> arguments = taking_turns(argc, argv);
    int count = int(arguments.size()) - 1;
    benchmark::Initialize(&count, arguments.data());
    goal_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Judged in pairs of runs taken after the cases above, in fresh
    // processes; their medians' ratios are shown beside.
    bool met = judge_pairs("post_request over TLS / libcurl bare over TLS, ca.pem alone",
                           pairs_in_fresh_processes("ca.pem"), 1.05);
    met = judge_pairs("post_request over TLS / libcurl bare over TLS, the system bundle and ca.pem",
                      pairs_in_fresh_processes("bundle"), 1.05) &&
          met;
    reporter.show("post_request over TLS / libcurl bare over TLS, ca.pem alone, ratio of the "
                  "medians of the turns above",
                  "post_request_tls_keep_alive", "libcurl_bare_tls_requests");
    reporter.show("post_request over TLS / libcurl bare over TLS, the system bundle and ca.pem, "
                  "ratio of the medians of the turns above",
                  "post_request_tls_keep_alive_system_bundle",
                  "libcurl_bare_tls_requests_system_bundle");
    reporter.show("post_request over TLS / curl tool over TLS, ca.pem alone, including the "
                  "tool's process start, median per run",
                  "post_request_tls_keep_alive", "curl_tool_tls_requests");
    reporter.show("post_request over TLS / curl tool over TLS, the system bundle and ca.pem, "
                  "including the tool's process start, median per run",
                  "post_request_tls_keep_alive_system_bundle",
                  "curl_tool_tls_requests_system_bundle");
    // Not judged: libcurl is not given the system's store.
    reporter.show("post_request over TLS with the whole system store / libcurl bare over TLS "
                  "with ca.pem alone, median per run",
                  "post_request_tls_keep_alive_system_store", "libcurl_bare_tls_requests");
    benchmark::Shutdown();
    return met ? 0 : 1;
}
