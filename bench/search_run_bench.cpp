#include "app/main_window.h"
#include "app/startup.h"
#include "login/portal_session.h"
#include "platform/http_client.h"
#include "search/periods.h"
#include "search/tallies.h"
#include "tests/support/config_ini.h"
#include "tests/support/scripted_server.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using vex_test::scripted_response;
using vex_test::scripted_server;

namespace {

// One clock for posting threads and the UI thread alike.
QElapsedTimer clock_ns;

// An answer of the order service, after `delay_ms`.
scripted_response records_answer(int delay_ms)
{
    const QByteArray body = "{\"records\":\"1\"}";
    if (delay_ms <= 0)
        return scripted_response::reply(200, body);
    return scripted_response().pause(delay_ms).send(vex_test::http_head(200, body.size()) + body);
}

// An answer of order rows as large as the size bound lets through.
const QByteArray& largest_answer_of_order_rows()
{
    static const QByteArray body = [] {
        const QByteArray row =
            R"({"operation":"查看","id":"8a8a80f0c2","code":"GD20240521","title":"通行费争议工单",)"
            R"("createOrgName":"广东联合电子服务股份有限公司","createTime":"2024-05-01 10:00:00",)"
            R"("timeoutNum":0,"hangUp":0,"offlinePay":1,"type":3,"status":2,"vehicleType":1})";
        QByteArray text = R"({"total":"1","records":"1","page":"1","rows":[)" + row;
        while (text.size() + 1 + row.size() + 2 <= http_body_limit)
            text += ',' + row;
        return text + "]}";
    }();
    return body;
}

// A main window on its own config.ini, pointed at a portal that answers at once.
struct portal_window {
    portal_window()
    {
        vex_test::write_config_ini(folder.path(), {server.url(QString())});
        server.set_default(scripted_response::reply(200, "{\"records\":\"1\"}"));
        rg_portal_session::instance() = rg_portal_session{};
        window = std::make_unique<rg_my_main_window>(folder.path());
        created = window->create_window();
    }
    ~portal_window()
    {
        window.reset();
        server.stop();
    }

    void choose(int start_year, int start_month, int end_year, int end_month, int days)
    {
        window->start_year_list->setCurrentText(QString::number(start_year));
        window->start_month_list->setCurrentText(QString::number(start_month));
        window->end_year_list->setCurrentText(QString::number(end_year));
        window->end_month_list->setCurrentText(QString::number(end_month));
        window->period_days_list->setCurrentText(QString::number(days));
    }

    // The run's wall time in nanoseconds; false when the run was not the one asked for.
    bool timed_run(int pause_ms, qsizetype expected_periods, qint64& wall_ns,
                   benchmark::State& state)
    {
        const int before = server.request_count();
        window->search_run.pause_ms = pause_ms;
        QElapsedTimer t;
        const auto started = std::chrono::steady_clock::now();
        t.start();
        window->run_search();
        wall_ns = t.nsecsElapsed();
        const auto ended = std::chrono::steady_clock::now();
        // Where the time beyond the pauses went: before the first request,
        // between requests, and after the last one.
        const auto requests = server.requests();
        beyond_pause_ms.clear();
        auto prev = started;
        for (size_t i = size_t(before); i < requests.size(); ++i) {
            const double gap =
                std::chrono::duration<double, std::milli>(requests[i].received_at - prev).count();
            beyond_pause_ms.push_back(i == size_t(before) ? gap : gap - pause_ms);
            prev = requests[i].received_at;
        }
        beyond_pause_ms.push_back(std::chrono::duration<double, std::milli>(ended - prev).count() -
                                  pause_ms);
        if (window->period_list.size() != expected_periods ||
            server.request_count() - before != expected_periods) {
            state.SkipWithError("the run did not walk the expected periods");
            return false;
        }
        return true;
    }

    QTemporaryDir folder;
    scripted_server server;
    std::unique_ptr<rg_my_main_window> window;
    bool created = false;
    // Of the last run: start to first request, then each gap between requests
    // less the pause, then last request to end less the pause.
    std::vector<double> beyond_pause_ms;
};

std::string joined(const std::vector<double>& values)
{
    std::string text;
    char one[32];
    for (double v : values) {
        std::snprintf(one, sizeof one, " %.3f", v);
        text += one;
    }
    return text;
}

qsizetype periods_of(int start_year, int start_month, int end_year, int end_month, int days)
{
    return build_period_list(start_year, start_month, end_year, end_month, days).size();
}

void print_line(const char* text)
{
    std::printf("%s\n", text);
    std::fflush(stdout);
}

// --- Pacing -----------------------------------------------------------------

// The real pause: one month at p = 7 is five periods, so about 30 seconds.
void BM_pacing_real_pause_five_periods(benchmark::State& state)
{
    portal_window w;
    w.choose(2024, 1, 2024, 1, 7);
    const qsizetype n = periods_of(2024, 1, 2024, 1, 7);
    const int pause = search_pause_ms;
    double ratio = 0;
    for (auto _ : state) {
        qint64 wall_ns = 0;
        if (!w.timed_run(pause, n, wall_ns, state))
            return;
        state.SetIterationTime(wall_ns / 1e9);
        ratio = wall_ns / (double(n) * pause * 1e6);
        state.counters["periods"] = double(n);
        state.counters["wall_s"] = wall_ns / 1e9;
        state.counters["ratio"] = ratio;
        char text[200];
        std::snprintf(
            text, sizeof text,
            "pacing, real pause: N=%lld pause=%d ms wall=%.3f s ratio=%.5f (goal <= 1.002) %s",
            (long long)n, pause, wall_ns / 1e9, ratio, ratio <= 1.002 ? "MET" : "MISSED");
        print_line(text);
        print_line(
            ("  beyond the pauses (ms): to the first request, between requests, after the last:" +
             joined(w.beyond_pause_ms))
                .c_str());
    }
}
BENCHMARK(BM_pacing_real_pause_five_periods)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// A shortened pause over many periods: what a period costs beyond its pause.
void BM_pacing_overhead_short_pause(benchmark::State& state)
{
    portal_window w;
    w.choose(2020, 1, 2020, 12, 3);
    const qsizetype n = periods_of(2020, 1, 2020, 12, 3);
    const int pause = int(state.range(0));
    std::vector<double> per_period_ms;
    for (auto _ : state) {
        qint64 wall_ns = 0;
        if (!w.timed_run(pause, n, wall_ns, state))
            return;
        state.SetIterationTime(wall_ns / 1e9);
        per_period_ms.push_back((wall_ns / 1e6 - double(n) * pause) / double(n));
        std::vector<double> sorted = w.beyond_pause_ms;
        std::sort(sorted.begin() + 1, sorted.end());
        char text[200];
        std::snprintf(text, sizeof text,
                      "  run %zu beyond the pauses (ms): to the first request %.3f, per gap median "
                      "%.3f max %.3f",
                      per_period_ms.size(), sorted.front(), sorted[sorted.size() / 2],
                      sorted.back());
        print_line(text);
    }
    std::sort(per_period_ms.begin(), per_period_ms.end());
    const double median = per_period_ms[per_period_ms.size() / 2];
    const double worst = per_period_ms.back();
    state.counters["periods"] = double(n);
    state.counters["overhead_ms_median"] = median;
    state.counters["overhead_ms_max"] = worst;
    // What the worst overhead would make of the real pause.
    state.counters["ratio_at_6s"] = (search_pause_ms + worst) / search_pause_ms;
    char text[240];
    std::snprintf(
        text, sizeof text,
        "pacing, pause %d ms: N=%lld runs=%zu overhead per period median=%.3f ms max=%.3f ms"
        " -> ratio at 6 s %.5f (goal <= 1.002) %s",
        pause, (long long)n, per_period_ms.size(), median, worst,
        (search_pause_ms + worst) / search_pause_ms,
        (search_pause_ms + worst) / search_pause_ms <= 1.002 ? "MET" : "MISSED");
    print_line(text);
}
BENCHMARK(BM_pacing_overhead_short_pause)
    ->Arg(20)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// --- Responsiveness during the wait -------------------------------------------

constexpr QEvent::Type stamped_type = QEvent::Type(QEvent::User + 81);

struct stamped_event : QEvent {
    explicit stamped_event(int source)
        : QEvent(stamped_type), posted_ns(clock_ns.nsecsElapsed()), source(source)
    {
    }
    qint64 posted_ns;
    int source;
};

// Records how long each stamped event waited in the queue, per poster.
struct delay_recorder : QObject {
    bool event(QEvent* e) override
    {
        if (e->type() != stamped_type)
            return QObject::event(e);
        auto* s = static_cast<stamped_event*>(e);
        delays_ms[s->source].push_back((clock_ns.nsecsElapsed() - s->posted_ns) / 1e6);
        return true;
    }
    std::vector<double> delays_ms[2];
};

struct spread {
    double p50 = 0, p99 = 0, max = 0;
    size_t count = 0;
};

spread spread_of(std::vector<double> v)
{
    spread s;
    s.count = v.size();
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
    };
    s.p50 = at(0.50);
    s.p99 = at(0.99);
    s.max = v.back();
    return s;
}

// Two posters: a UI-thread timer every 15 ms (an event raised by the
// window's own work) and a thread every 10 ms (an event arriving from
// outside, which must wake the waiting loop). Each event records its delay
// from posting to handling.
struct event_posters {
    explicit event_posters(delay_recorder& recorder) : recorder(recorder)
    {
        recorder.delays_ms[0].clear();
        recorder.delays_ms[1].clear();
        poster.setTimerType(Qt::PreciseTimer);
        QObject::connect(&poster, &QTimer::timeout, &recorder, [this] {
            const qint64 now = clock_ns.nsecsElapsed();
            if (last_fire_ns >= 0)
                late_max_ms = std::max(late_max_ms, (now - last_fire_ns) / 1e6 - 15.0);
            last_fire_ns = now;
            QCoreApplication::postEvent(&this->recorder, new stamped_event(0));
        });
        poster.start(15);
        outside = std::thread([this] {
            while (!stop.load()) {
                QCoreApplication::postEvent(&this->recorder, new stamped_event(1));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    void finish()
    {
        stop = true;
        outside.join();
        poster.stop();
        // Whatever was posted at the very end.
        QCoreApplication::sendPostedEvents(&recorder, stamped_type);
    }

    delay_recorder& recorder;
    QTimer poster;
    qint64 last_fire_ns = -1;
    double late_max_ms = 0;
    std::atomic<bool> stop{false};
    std::thread outside;
};

void report_delays(benchmark::State& state, const char* what, const delay_recorder& recorder,
                   double timer_late_max_ms)
{
    const spread timer_spread = spread_of(recorder.delays_ms[0]);
    const spread thread_spread = spread_of(recorder.delays_ms[1]);
    std::vector<double> all = recorder.delays_ms[0];
    all.insert(all.end(), recorder.delays_ms[1].begin(), recorder.delays_ms[1].end());
    const spread all_spread = spread_of(all);

    state.counters["events"] = double(all_spread.count);
    state.counters["p50_ms"] = all_spread.p50;
    state.counters["p99_ms"] = all_spread.p99;
    state.counters["max_ms"] = all_spread.max;
    state.counters["thread_p99_ms"] = thread_spread.p99;
    state.counters["timer_p99_ms"] = timer_spread.p99;
    state.counters["timer_late_max_ms"] = timer_late_max_ms;
    const bool met = all_spread.p99 <= 5.0 && all_spread.max <= 50.0;
    char text[600];
    std::snprintf(
        text, sizeof text,
        "responsiveness, %s: %zu events, delay p50=%.3f p99=%.3f max=%.3f ms"
        " (goal p99 <= 5 ms, max <= 50 ms) %s\n"
        "  from the UI-thread timer: %zu events p50=%.3f p99=%.3f max=%.3f ms; timer fired at most"
        " %.3f ms late\n"
        "  from another thread:      %zu events p50=%.3f p99=%.3f max=%.3f ms",
        what, all_spread.count, all_spread.p50, all_spread.p99, all_spread.max,
        met ? "MET" : "MISSED", timer_spread.count, timer_spread.p50, timer_spread.p99,
        timer_spread.max, timer_late_max_ms, thread_spread.count, thread_spread.p50,
        thread_spread.p99, thread_spread.max);
    print_line(text);
}

// The posters during a whole run. range(0): the pause; range(1): how long
// the portal takes for each answer; range(2): 1 for answers as large as the
// size bound allows instead of the usual few bytes.
void BM_events_handled_during_a_run(benchmark::State& state)
{
    portal_window w;
    const int pause = int(state.range(0));
    const int answer_ms = int(state.range(1));
    const bool largest = state.range(2) != 0;
    w.server.set_default(largest ? scripted_response::reply(200, largest_answer_of_order_rows())
                                 : records_answer(answer_ms));
    w.choose(2024, 1, 2024, 1, 7);
    const qsizetype n = periods_of(2024, 1, 2024, 1, 7);
    delay_recorder recorder;
    double timer_late_max_ms = 0;
    for (auto _ : state) {
        event_posters posters(recorder);
        qint64 wall_ns = 0;
        const bool ok = w.timed_run(pause, n, wall_ns, state);
        posters.finish();
        if (!ok)
            return;
        state.SetIterationTime(wall_ns / 1e9);
        timer_late_max_ms = posters.late_max_ms;
    }
    char what[120];
    std::snprintf(what, sizeof what, "pause %d ms, %s answers after %d ms, x %lld periods", pause,
                  largest ? "8 MiB" : "small", answer_ms, (long long)n);
    report_delays(state, what, recorder, timer_late_max_ms);
}
BENCHMARK(BM_events_handled_during_a_run)
    ->Args({search_pause_ms, 0, 0})
    ->Args({search_pause_ms, 2000, 0})
    ->Args({1000, 0, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The posters while a session check waits 5 s for the home page.
void BM_events_handled_during_a_session_check(benchmark::State& state)
{
    portal_window w;
    const QByteArray page = "window.SESSIONUSERNAME='op';";
    w.server.set_default(
        scripted_response().pause(5000).send(vex_test::http_head(200, page.size()) + page));
    delay_recorder recorder;
    double timer_late_max_ms = 0;
    for (auto _ : state) {
        event_posters posters(recorder);
        QElapsedTimer t;
        t.start();
        w.window->check_session();
        while (w.window->session_check_pending())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const qint64 wall_ns = t.nsecsElapsed();
        posters.finish();
        if (w.window->login_group->title() != QStringLiteral("op")) {
            state.SkipWithError("the check did not find the user");
            return;
        }
        state.SetIterationTime(wall_ns / 1e9);
        timer_late_max_ms = posters.late_max_ms;
    }
    report_delays(state, "session check answered after 5000 ms", recorder, timer_late_max_ms);
}
BENCHMARK(BM_events_handled_during_a_session_check)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// --- Closing during a request -------------------------------------------------

qint64 monotonic_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The child: the program itself on a portal that never answers. It starts a
// run on the hidden test button, closes the main window 300 ms into the
// first query, and prints the moment of the close.
int close_during_request_child(const QString& portal_url)
{
    QTemporaryDir folder;
    if (!vex_test::write_config_ini(folder.path(), {portal_url}))
        return 5;
    QTimer::singleShot(0, [] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* test_button = top->findChild<QPushButton*>(QStringLiteral("test_button"));
            if (!test_button)
                continue;
            QTimer::singleShot(300, top, [top] {
                std::printf("closed %lld\n", (long long)monotonic_ns());
                std::fflush(stdout);
                top->close();
            });
            test_button->click();
        }
    });
    return run_application(folder.path());
}

// The parent: from the close to the end of the process, as the parent sees
// it, over several runs of the child.
void BM_exit_after_close_during_a_request(benchmark::State& state)
{
    scripted_server portal;
    portal.set_default(scripted_response::stall_before_status(60000));
    std::vector<double> exit_ms;
    int further_requests = 0;
    for (auto _ : state) {
        const int before = portal.request_count();
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--close-during-request"), portal.url(QString())});
        if (!child.waitForStarted(10000)) {
            state.SkipWithError("the child did not start");
            return;
        }
        qint64 closed_ns = -1;
        QByteArray out;
        while (closed_ns < 0 && child.waitForReadyRead(30000)) {
            out += child.readAllStandardOutput();
            const qsizetype at = out.indexOf("closed ");
            const qsizetype end = out.indexOf('\n', at);
            if (at >= 0 && end > at)
                closed_ns = out.mid(at + 7, end - at - 7).toLongLong();
        }
        const bool finished = child.waitForFinished(30000);
        const qint64 ended_ns = monotonic_ns();
        if (closed_ns < 0 || !finished || child.exitStatus() != QProcess::NormalExit ||
            child.exitCode() != 0) {
            state.SkipWithError("the child did not close and exit with code 0");
            return;
        }
        const double ms = (ended_ns - closed_ns) / 1e6;
        exit_ms.push_back(ms);
        state.SetIterationTime(ms / 1e3);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        further_requests += portal.request_count() - before - 1;
    }
    std::sort(exit_ms.begin(), exit_ms.end());
    state.counters["exit_ms_median"] = exit_ms[exit_ms.size() / 2];
    state.counters["exit_ms_max"] = exit_ms.back();
    state.counters["further_requests"] = further_requests;
    char text[300];
    std::snprintf(text, sizeof text,
                  "close during a request: %zu runs, close to exit median=%.1f ms max=%.1f ms"
                  " (goal <= 1000 ms) %s; requests beyond the first: %d",
                  exit_ms.size(), exit_ms[exit_ms.size() / 2], exit_ms.back(),
                  exit_ms.back() <= 1000 && further_requests == 0 ? "MET" : "MISSED",
                  further_requests);
    print_line(text);
}
BENCHMARK(BM_exit_after_close_during_a_request)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// --- The log box --------------------------------------------------------------

// Count lines as a long run writes them, periods of the widest choice over and over.
QStringList typical_count_lines(int count)
{
    const QStringList periods = build_period_list(2020, 1, 2027, 12, 3);
    QStringList lines;
    lines.reserve(count);
    for (int i = 0; i < count; ++i)
        lines.append(count_line(periods[i % periods.size()], (i * 7919) % 40));
    return lines;
}

// 100,000 lines into the log box of a shown main window. range(0): after how
// many lines events are processed (0: never), so that painting and the
// scroll bar's updates land between appends as they do during a run.
void BM_log_box_hundred_thousand_lines(benchmark::State& state)
{
    constexpr int total = 100000;
    constexpr int slice = 10000;
    const int events_every = int(state.range(0));
    const QStringList lines = typical_count_lines(total);
    double first_ms = 0, last_ms = 0, all_ms = 0;
    for (auto _ : state) {
        portal_window w;
        if (!w.created) {
            state.SkipWithError("no main window");
            return;
        }
        QCoreApplication::processEvents();
        rg_log_box* box = w.window->log_box;
        std::vector<double> slice_ms;
        QElapsedTimer whole;
        whole.start();
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < total; ++i) {
            box->append_line(lines[i]);
            if (events_every && (i + 1) % events_every == 0)
                QCoreApplication::processEvents();
            if ((i + 1) % slice == 0) {
                slice_ms.push_back(t.nsecsElapsed() / 1e6);
                t.restart();
            }
        }
        all_ms = whole.nsecsElapsed() / 1e6;
        state.SetIterationTime(all_ms / 1e3);
        if (box->document()->blockCount() < total) {
            state.SkipWithError("the log box lost lines");
            return;
        }
        first_ms = slice_ms.front();
        last_ms = slice_ms.back();
        std::string slices;
        for (double ms : slice_ms)
            slices += " " + std::to_string(int(ms + 0.5));
        char text[400];
        std::snprintf(
            text, sizeof text,
            "log box, events every %d lines: 100000 lines in %.1f ms; first 10000 %.1f ms, last"
            " 10000 %.1f ms, ratio %.3f (goal <= 1.5) %s\n  per 10000 lines (ms):%s",
            events_every, all_ms, first_ms, last_ms, last_ms / first_ms,
            last_ms / first_ms <= 1.5 ? "MET" : "MISSED", slices.c_str());
        print_line(text);
    }
    state.counters["first_10k_ms"] = first_ms;
    state.counters["last_10k_ms"] = last_ms;
    state.counters["ratio"] = last_ms / first_ms;
    state.counters["total_ms"] = all_ms;
}
BENCHMARK(BM_log_box_hundred_thousand_lines)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    clock_ns.start();
    rg_http_library http;
    QApplication app(argc, argv);
    if (argc == 3 && std::string(argv[1]) == "--close-during-request")
        return close_during_request_child(QString::fromLocal8Bit(argv[2]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
