// Peak resident memory while a search run's queries receive a gzip answer
// that inflates to a gigabyte, beside the same main window idle after a run
// of ordinary answers; and the time each such period takes. Goal: peak at
// most idle + 64 MiB, every period within 100 ms.
// Also the answers under the size bound that are hardest to read the count
// from (tests/support/large_answers.h): goal peak at most idle + 32 MiB, the
// received body of up to 8 MiB included, every period within 100 ms.
// Each case runs in a process of its own, measured from that process's idle:
// what one case leaves behind (a grown heap, pages kept) is no other's idle.
// Run: build-bench/bench/answer_memory_bench (one case in this process:
// --benchmark_filter=<its name>)
#include "app/main_window.h"
#include "portal/portal_session.h"
#include "platform/http_client.h"
#include "portal/order_query.h"
#include "portal/periods.h"
#include "search/tallies.h"
#include "tests/support/config_ini.h"
#include "tests/support/large_answers.h"
#include "tests/support/scripted_server.h"
#include "tests/support/desk_seam.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "bench/goal.h"
#include "bench/measures.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using vex_test::scripted_request;
using vex_test::scripted_response;
using vex_test::scripted_server;

extern char** environ;

namespace {

constexpr double mib = 1024.0 * 1024.0;
constexpr double gzip_goal_over_idle_mib = 64;
constexpr double hostile_goal_over_idle_mib = 32;
constexpr double period_goal_s = 0.1;

using vex_bench::reset_peak;
using vex_bench::status_kb;

const QByteArray ordinary_answer = "{\"total\":\"1\",\"records\":\"7\",\"page\":\"1\",\"rows\":[]}";

const QByteArray& gigabyte_gzip()
{
    static const QByteArray body = vex_test::gzip_of_repeated_fill(
        "{\"total\":\"1\",\"records\":\"17\",\"page\":\"1\",\"rows\":[\"", qint64(1) << 30, 'x',
        "\"]}");
    return body;
}

struct portal_window {
    // Both answers are made before any figure is taken: the server holds them
    // (implicitly shared) through idle and peak alike.
    explicit portal_window(const scripted_response& measured)
        : ordinary(scripted_response::reply(200, ordinary_answer)), measured(measured)
    {
        vex_test::write_config_ini(folder.path(), {server.url(QString())});
        server.set_responder([this](const scripted_request&) -> std::optional<scripted_response> {
            return answer_measured ? this->measured : ordinary;
        });
        window = std::make_unique<rg_my_main_window>(folder.path());
        created = window->create_window();
        vex_test::desk_run(window->desk).pause_ms = 1;
        // February 2024, seven days a period: four queries.
        window->start_year_list->setCurrentText(QStringLiteral("2024"));
        window->start_month_list->setCurrentText(QStringLiteral("2"));
        window->end_year_list->setCurrentText(QStringLiteral("2024"));
        window->end_month_list->setCurrentText(QStringLiteral("2"));
        window->period_days_list->setCurrentText(QStringLiteral("7"));
    }

    // February 2024, seven days a period, as the window is set.
    static QStringList periods() { return build_period_list(2024, 2, 2024, 2, 7); }

    // One run; gives the longest time from one query's arrival to the next
    // one's (or to the run's end), in seconds, or -1 when the run did not end.
    double run(bool with_measured_answer)
    {
        answer_measured = with_measured_answer;
        const int before = server.request_count();
        window->search_button->setEnabled(true);
        window->run_search();
        if (!QTest::qWaitFor([this] { return !vex_test::desk_run(window->desk).running(); },
                             600000))
            return -1;
        const auto ended = std::chrono::steady_clock::now();
        const std::vector<scripted_request> seen = server.requests();
        double longest = 0;
        for (size_t i = size_t(before); i < seen.size(); ++i) {
            const auto next = i + 1 < seen.size() ? seen[i + 1].received_at : ended;
            longest = std::max(longest,
                               std::chrono::duration<double>(next - seen[i].received_at).count());
        }
        return longest;
    }

    const scripted_response ordinary;
    const scripted_response measured;
    std::atomic<bool> answer_measured{false};
    QTemporaryDir folder;
    scripted_server server;
    std::unique_ptr<rg_my_main_window> window;
    bool created = false;
};

// `failed_for_size_wanted`: every period must fail for its size (an answer
// over the bound); otherwise the periods are not judged.
void measure(benchmark::State& state, const char* what, const scripted_response& answer,
             double goal_over_idle_mib, bool failed_for_size_wanted)
{
    portal_window portal(answer);
    if (!portal.created) {
        miss(state, "no main window");
        return;
    }
    // Everything the run touches is loaded and grown once before idle is taken.
    if (portal.run(false) < 0) {
        miss(state, "the run of ordinary answers did not end");
        return;
    }
    portal.window->log_box->clear();
    const double idle_mib = status_kb("VmRSS") / 1024.0;
    double peak_mib = 0;
    double longest_s = 0;
    for (auto _ : state) {
        if (!reset_peak()) {
            state.SkipWithError("cannot reset the peak through /proc/self/clear_refs");
            return;
        }
        longest_s = portal.run(true);
        peak_mib = status_kb("VmHWM") / 1024.0;
    }
    const double over = peak_mib - idle_mib;
    const QString last_line = portal.window->log_box->toPlainText().trimmed().section(u'\n', -1);
    state.counters["idle_MiB"] = idle_mib;
    state.counters["peak_MiB"] = peak_mib;
    state.counters["over_idle_MiB"] = over;
    state.counters["longest_period_s"] = longest_s;
    char text[512];
    std::snprintf(text, sizeof text,
                  "%s: idle %.1f MiB, peak %.1f MiB, over idle %.1f MiB (goal <= %.0f) %s; "
                  "longest period %.1f ms (goal <= %.0f ms) %s\n  last line: %s\n",
                  what, idle_mib, peak_mib, over, goal_over_idle_mib,
                  over <= goal_over_idle_mib ? "MET" : "MISSED", longest_s * 1e3,
                  period_goal_s * 1e3,
                  longest_s >= 0 && longest_s <= period_goal_s ? "MET" : "MISSED",
                  last_line.toStdString().c_str());
    static std::mutex print;
    std::lock_guard lock(print);
    std::fputs(text, stderr);
    bool all_failed = true;
    if (failed_for_size_wanted) {
        // A period cut short by its time limit would show the 17 of its first
        // bytes; one refused for its size shows a failure line with status 200.
        const QStringList lines = portal.window->log_box->toPlainText().split(u'\n');
        int failed_for_size = 0;
        for (const QString& period : portal.periods())
            failed_for_size += int(lines.count(failure_line(200, period)));
        all_failed = failed_for_size == portal.periods().size();
        std::fprintf(stderr, "  periods failed for their size: %d of %lld %s\n", failed_for_size,
                     static_cast<long long>(portal.periods().size()),
                     all_failed ? "MET" : "MISSED");
    }
    if (!all_failed || longest_s < 0 || over > goal_over_idle_mib || longest_s > period_goal_s) {
        miss(state, "goal missed");
    }
}

void BM_gzip_answer_inflating_to_a_gigabyte(benchmark::State& state)
{
    measure(state, "gzip answer inflating to 1 GiB",
            scripted_response::reply(200, gigabyte_gzip(), {"Content-Encoding: gzip"}),
            gzip_goal_over_idle_mib, true);
}
BENCHMARK(BM_gzip_answer_inflating_to_a_gigabyte)->Iterations(1)->Unit(benchmark::kMillisecond);

const std::vector<vex_test::hostile_answer>& hostile_answers()
{
    static const std::vector<vex_test::hostile_answer> answers =
        vex_test::hostile_answers(http_body_limit);
    return answers;
}

void BM_hostile_answer_under_the_bound(benchmark::State& state)
{
    if (hostile_answers().size() != 11) {
        miss(state, "the hostile answers are not the eleven expected");
        return;
    }
    const vex_test::hostile_answer& answer = hostile_answers()[size_t(state.range(0))];
    state.SetLabel(answer.name);
    measure(state, answer.name, scripted_response::reply(200, answer.body),
            hostile_goal_over_idle_mib, false);
}
BENCHMARK(BM_hostile_answer_under_the_bound)
    ->DenseRange(0, 10)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

const char* const case_filters[] = {
    "^BM_gzip_answer_inflating_to_a_gigabyte/", "^BM_hostile_answer_under_the_bound/0/",
    "^BM_hostile_answer_under_the_bound/1/",    "^BM_hostile_answer_under_the_bound/2/",
    "^BM_hostile_answer_under_the_bound/3/",    "^BM_hostile_answer_under_the_bound/4/",
    "^BM_hostile_answer_under_the_bound/5/",    "^BM_hostile_answer_under_the_bound/6/",
    "^BM_hostile_answer_under_the_bound/7/",    "^BM_hostile_answer_under_the_bound/8/",
    "^BM_hostile_answer_under_the_bound/9/",    "^BM_hostile_answer_under_the_bound/10/",
};

// Runs this program once per case; a case that misses (or a process that
// fails) makes the whole a miss.
int run_each_case_alone(char* self, char** passed_on, int passed_count)
{
    int failed = 0;
    for (const char* filter : case_filters) {
        const std::string filter_option = std::string("--benchmark_filter=") + filter;
        std::vector<char*> argv = {self, const_cast<char*>(filter_option.c_str())};
        argv.insert(argv.end(), passed_on, passed_on + passed_count);
        argv.push_back(nullptr);
        std::fflush(stdout);
        pid_t child = 0;
        int status = 0;
        if (posix_spawn(&child, self, nullptr, nullptr, argv.data(), environ) != 0 ||
            waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "case %s: MISSED (process status %d)\n", filter, status);
            ++failed;
        }
    }
    std::fprintf(stderr, "answer memory: %d of %zu cases missed, each in a fresh process %s\n",
                 failed, std::size(case_filters), failed ? "MISSED" : "MET");
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    bool one_case = false;
    for (int i = 1; i < argc; ++i)
        one_case = one_case || std::string(argv[i]).rfind("--benchmark_filter", 0) == 0;
    if (!one_case)
        return run_each_case_alone(argv[0], argv + 1, argc - 1);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    rg_http_library http;
    return run_judged_benchmarks(argc, argv);
}
