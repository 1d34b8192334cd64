#include "app/main_window.h"
#include "app/startup.h"
#include "portal/portal_session.h"
#include "platform/http_client.h"
#include "portal/periods.h"
#include "search/tallies.h"
#include "tests/support/config_ini.h"
#include "tests/support/scripted_server.h"
#include "tests/support/desk_seam.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEvent>
#include <QProcess>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTimer>

#include "bench/goal.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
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

// An answer of order rows as large as the size bound lets through, sent in
// pieces over about 1.6 s: long enough a read for a hundred events and more
// to arrive during the queries of one run.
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

double median_of(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Keeps the events going until `done` holds or `limit_ms` passes; `poll_ms`
// also wakes the loop for conditions that no event of this thread announces.
bool wait_until(const std::function<bool()>& done, int limit_ms, int poll_ms = 0)
{
    QDeadlineTimer deadline(limit_ms, Qt::PreciseTimer);
    QTimer wake;
    wake.setTimerType(Qt::PreciseTimer);
    QObject::connect(&wake, &QTimer::timeout, [] {});
    wake.start(poll_ms > 0 ? poll_ms : std::max(1, limit_ms));
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A main window on its own config.ini, pointed at a portal that answers at once.
struct portal_window {
    portal_window()
    {
        vex_test::write_config_ini(folder.path(), {server.url(QString())});
        server.set_default(scripted_response::reply(200, "{\"records\":\"1\"}"));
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

    // One whole run with the events going; its wall time in nanoseconds and
    // the requests the server saw. False when the run was not the one asked for.
    bool timed_run(int pause_ms, qsizetype expected_periods, qint64& wall_ns,
                   benchmark::State& state)
    {
        const int before = server.request_count();
        vex_test::desk_run(window->desk).pause_ms = pause_ms;
        QElapsedTimer t;
        const auto started = std::chrono::steady_clock::now();
        t.start();
        window->run_search();
        const bool ended_in_time = wait_until(
            [this] { return !vex_test::desk_run(window->desk).running(); },
            int(std::min<qint64>(3600000, expected_periods * (pause_ms + 20000) + 60000)));
        wall_ns = t.nsecsElapsed();
        const auto ended = std::chrono::steady_clock::now();
        const auto all = server.requests();
        run_requests.assign(all.begin() + std::min<size_t>(size_t(before), all.size()), all.end());
        // Where the time beyond the pauses went: before the first request,
        // between requests, and after the last one.
        beyond_pause_ms.clear();
        auto prev = started;
        for (size_t i = 0; i < run_requests.size(); ++i) {
            const double gap =
                std::chrono::duration<double, std::milli>(run_requests[i].received_at - prev)
                    .count();
            beyond_pause_ms.push_back(i == 0 ? gap : gap - pause_ms);
            prev = run_requests[i].received_at;
        }
        beyond_pause_ms.push_back(std::chrono::duration<double, std::milli>(ended - prev).count() -
                                  pause_ms);
        if (!ended_in_time) {
            miss(state, "the run did not end");
            return false;
        }
        if (vex_test::desk_run(window->desk).periods().size() != expected_periods ||
            qsizetype(run_requests.size()) != expected_periods) {
            miss(state, "the run did not walk the expected periods");
            return false;
        }
        return true;
    }

    QTemporaryDir folder;
    scripted_server server;
    std::unique_ptr<rg_my_main_window> window;
    bool created = false;
    std::vector<vex_test::scripted_request> run_requests;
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

// --- Stop during a held answer ------------------------------------------------

// The portal holds each query; "停止检索" is pressed once the query has
// arrived. From the press to "> 检索已停止" in the progress label, median of
// five presses; and nothing sent after the press.
void BM_stop_during_a_held_answer(benchmark::State& state)
{
    constexpr int presses = 5;
    constexpr int pause_ms = 200;
    portal_window w;
    if (!w.created) {
        miss(state, "no main window");
        return;
    }
    w.server.set_default(scripted_response::stall_before_status(60000));
    vex_test::desk_run(w.window->desk).pause_ms = pause_ms;
    w.choose(2024, 1, 2024, 1, 7);
    std::vector<double> shown_ms;
    int later_requests = 0;
    for (auto _ : state) {
        shown_ms.clear();
        for (int i = 0; i < presses; ++i) {
            const int before = w.server.request_count();
            w.window->run_search();
            const bool held = wait_until(
                [&] {
                    return w.server.request_count() > before &&
                           vex_test::desk_run(w.window->desk).state() == rg_search_state::asking;
                },
                30000, 1);
            if (!held || !w.window->search_button->isEnabled()) {
                miss(state, "the query did not arrive, or the stop button is not there");
                return;
            }
            QElapsedTimer t;
            t.start();
            w.window->search_button->click();
            const bool shown = wait_until(
                [&] { return w.window->progress_label->label_text() == search_stopped_text(); },
                30000);
            const double ms = t.nsecsElapsed() / 1e6;
            if (!shown || vex_test::desk_run(w.window->desk).running()) {
                miss(state, "the run did not stop");
                return;
            }
            shown_ms.push_back(ms);
            // Well past the pause: a run still going would have asked again.
            wait_until([] { return false; }, 5 * pause_ms + 500);
            later_requests += w.server.request_count() - before - 1;
        }
    }
    std::vector<double> sorted = shown_ms;
    std::sort(sorted.begin(), sorted.end());
    const double median = median_of(shown_ms);
    state.counters["shown_ms_median"] = median;
    state.counters["shown_ms_max"] = sorted.back();
    state.counters["later_requests"] = later_requests;
    const bool met = median <= 100 && later_requests == 0;
    char text[300];
    std::snprintf(text, sizeof text,
                  "stop during a held answer: %d presses, press to \"> 检索已停止\" median=%.3f "
                  "ms max=%.3f ms (goal median <= 100 ms); requests after a press: %d (goal 0) %s"
                  "\n  each (ms):%s",
                  presses, median, sorted.back(), later_requests, met ? "MET" : "MISSED",
                  joined(shown_ms).c_str());
    print_line(text);
    if (!met)
        miss(state, "goal missed");
}
BENCHMARK(BM_stop_during_a_held_answer)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- Pacing and the time left -------------------------------------------------

// The real pause, three runs of four periods (February 2024, seven days a
// period), against a portal that takes 0.5 to 2 s for each answer: a run's
// wall time against 6 s per period plus the portal's answer times, median of
// the runs; and how often the time left on the bar changes during each 6 s
// pause, median of the pauses.
void BM_pacing_and_time_left_real_pause(benchmark::State& state)
{
    constexpr int runs = 3;
    portal_window w;
    if (!w.created) {
        miss(state, "no main window");
        return;
    }
    w.choose(2024, 2, 2024, 2, 7);
    const qsizetype n = periods_of(2024, 2, 2024, 2, 7);
    // Spread over 0.5 to 2 s, the same for every run of the same length.
    static constexpr int answer_ms[] = {500, 1700, 1100, 2000, 800, 1400, 650, 1900};
    std::atomic<int> answered{0};
    std::atomic<qint64> answer_ms_sum{0};
    w.server.set_responder([&](const vex_test::scripted_request&) {
        const int ms = answer_ms[size_t(answered++) % std::size(answer_ms)];
        answer_ms_sum += ms;
        return std::optional<scripted_response>(records_answer(ms));
    });
    std::vector<double> ratios;
    std::vector<double> changes_per_pause;
    // A pause is told by the run's state; the bar is sampled often enough
    // within it to see every change of a once-a-second countdown.
    bool in_pause = false;
    bool first_sample = false;
    QString last_text;
    int changes = 0;
    QObject watcher;
    QObject::connect(&vex_test::desk_run(w.window->desk), &rg_search_run::state_changed, &watcher,
                     [&](rg_search_state now) {
                         if (now == rg_search_state::pausing) {
                             in_pause = true;
                             first_sample = true;
                             changes = 0;
                         } else if (in_pause) {
                             in_pause = false;
                             changes_per_pause.push_back(changes);
                         }
                     });
    QTimer sampler;
    sampler.setTimerType(Qt::PreciseTimer);
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        if (!in_pause)
            return;
        const QString text = w.window->progress_bar->text();
        if (!std::exchange(first_sample, false) && text != last_text)
            ++changes;
        last_text = text;
    });
    for (auto _ : state) {
        double wall_s = 0;
        for (int r = 0; r < runs; ++r) {
            sampler.start(10);
            qint64 wall_ns = 0;
            const qint64 answers_before = answer_ms_sum;
            const bool ok = w.timed_run(search_pause_ms, n, wall_ns, state);
            sampler.stop();
            if (!ok)
                return;
            wall_s += wall_ns / 1e9;
            const double answers_ms = double(answer_ms_sum - answers_before);
            ratios.push_back(wall_ns / 1e6 / (double(search_pause_ms) * double(n) + answers_ms));
            char text[400];
            std::snprintf(text, sizeof text,
                          "  run %d: wall %.1f ms / (6 s x %lld + answers %.0f ms) = %.5f; "
                          "beyond the pauses (ms): to the first request, between requests, after "
                          "the last:%s",
                          r + 1, wall_ns / 1e6, (long long)n, answers_ms, ratios.back(),
                          joined(w.beyond_pause_ms).c_str());
            print_line(text);
        }
        state.SetIterationTime(wall_s);
    }
    const double ratio = median_of(ratios);
    const double changes_median = median_of(changes_per_pause);
    const double fewest = changes_per_pause.empty() ? 0
                                                    : *std::min_element(changes_per_pause.begin(),
                                                                        changes_per_pause.end());
    state.counters["pacing_ratio_median"] = ratio;
    state.counters["pacing_ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["time_left_changes_median"] = changes_median;
    const bool pacing_met = ratio > 0 && ratio <= 1.002;
    const bool time_left_met = changes_per_pause.size() >= size_t(runs * n) && changes_median >= 5;
    char text[400];
    std::snprintf(
        text, sizeof text,
        "pacing, real pause, answers after 0.5-2 s: %d runs of N=%lld, wall / (6 s x N + the "
        "answer times) median=%.5f max=%.5f (goal median <= 1.002) %s\n"
        "time left on the bar during a 6 s pause: %zu pauses, changes median=%.0f fewest=%.0f "
        "(goal median >= 5) %s",
        runs, (long long)n, ratio, *std::max_element(ratios.begin(), ratios.end()),
        pacing_met ? "MET" : "MISSED", changes_per_pause.size(), changes_median, fewest,
        time_left_met ? "MET" : "MISSED");
    print_line(text);
    if (!pacing_met || !time_left_met)
        miss(state, "goal missed");
}
BENCHMARK(BM_pacing_and_time_left_real_pause)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// A shortened pause over many periods: what a period costs beyond its pause
// (shown, not judged: the goal is on the real pause).
void BM_pacing_overhead_short_pause(benchmark::State& state)
{
    portal_window w;
    if (!w.created) {
        miss(state, "no main window");
        return;
    }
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
    const double median = median_of(per_period_ms);
    const double worst = *std::max_element(per_period_ms.begin(), per_period_ms.end());
    state.counters["periods"] = double(n);
    state.counters["overhead_ms_median"] = median;
    state.counters["overhead_ms_max"] = worst;
    char text[240];
    std::snprintf(text, sizeof text,
                  "pacing, pause %d ms: N=%lld runs=%zu overhead per period median=%.3f ms "
                  "max=%.3f ms (shown, not judged)",
                  pause, (long long)n, per_period_ms.size(), median, worst);
    print_line(text);
}
BENCHMARK(BM_pacing_overhead_short_pause)
    ->Arg(20)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// --- Responsiveness -------------------------------------------------------------

constexpr QEvent::Type stamped_type = QEvent::Type(QEvent::User + 81);

struct stamped_event : QEvent {
    explicit stamped_event(int source)
        : QEvent(stamped_type), posted_ns(clock_ns.nsecsElapsed()), source(source)
    {
    }
    qint64 posted_ns;
    int source;
};

// What the UI thread was doing when an event was handled.
enum phase { in_query, in_pause, in_check, in_portal_wait, phases };
const char* const phase_names[phases] = {"during a query", "during the pause",
                                         "during a session check", "while waiting for the portal"};

// Records how long each stamped event waited in the queue, per poster and
// per phase (read by `phase_now` when the event is handled).
struct delay_recorder : QObject {
    bool event(QEvent* e) override
    {
        if (e->type() != stamped_type)
            return QObject::event(e);
        auto* s = static_cast<stamped_event*>(e);
        const int at = phase_now();
        if (at >= 0)
            delays_ms[at][s->source].push_back((clock_ns.nsecsElapsed() - s->posted_ns) / 1e6);
        return true;
    }
    void clear()
    {
        for (auto& by_source : delays_ms)
            for (auto& v : by_source)
                v.clear();
    }
    std::vector<double> of_phase(int at) const
    {
        std::vector<double> all = delays_ms[at][0];
        all.insert(all.end(), delays_ms[at][1].begin(), delays_ms[at][1].end());
        return all;
    }
    std::function<int()> phase_now;
    std::vector<double> delays_ms[phases][2];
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
        poster.setTimerType(Qt::PreciseTimer);
        QObject::connect(&poster, &QTimer::timeout, &recorder, [this] {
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
    std::atomic<bool> stop{false};
    std::thread outside;
};

// A phase is judged in a run only with enough events to give a p99.
constexpr size_t fewest_judged_events = 100;

// Per phase, the p99 of each run; the median of those is judged. Gives
// whether every judged phase met the goal.
bool report_delays(benchmark::State& state, const char* what,
                   const std::vector<std::vector<spread>>& runs_by_phase)
{
    bool met_all = true;
    for (int at = 0; at < phases; ++at) {
        std::vector<double> p99s;
        std::vector<double> maxes;
        size_t events = 0;
        for (const std::vector<spread>& run : runs_by_phase) {
            events += run[size_t(at)].count;
            if (run[size_t(at)].count >= fewest_judged_events) {
                p99s.push_back(run[size_t(at)].p99);
                maxes.push_back(run[size_t(at)].max);
            }
        }
        if (events == 0)
            continue;
        char text[400];
        if (p99s.empty()) {
            std::snprintf(text, sizeof text,
                          "responsiveness, %s, %s: %zu events, fewer than %zu in every run, not "
                          "judged: MISSED",
                          what, phase_names[at], events, fewest_judged_events);
            print_line(text);
            met_all = false;
            continue;
        }
        const double p99 = median_of(p99s);
        const bool met = p99 <= 5.0;
        met_all = met_all && met;
        state.counters[std::string("p99_ms_") + std::to_string(at)] = p99;
        std::snprintf(text, sizeof text,
                      "responsiveness, %s, %s: %zu events over %zu runs, delay p99 median of "
                      "the runs=%.3f ms (goal <= 5 ms) %s\n  p99 of each run (ms):%s; max of each "
                      "run (ms):%s",
                      what, phase_names[at], events, p99s.size(), p99, met ? "MET" : "MISSED",
                      joined(p99s).c_str(), joined(maxes).c_str());
        print_line(text);
    }
    return met_all;
}

// `rounds` rounds of `round`, the posters going during each, as the
// benchmark's one iteration; the delays are judged as `what`. A round that
// fails is the miss `failure` (null: the round told its own).
template <typename Round>
void judge_rounds(benchmark::State& state, int rounds, delay_recorder& recorder, const char* what,
                  const char* failure, Round round)
{
    std::vector<std::vector<spread>> runs_by_phase;
    for (auto _ : state) {
        double wall_s = 0;
        for (int r = 0; r < rounds; ++r) {
            recorder.clear();
            event_posters posters(recorder);
            QElapsedTimer t;
            t.start();
            const bool ok = round();
            wall_s += t.nsecsElapsed() / 1e9;
            posters.finish();
            if (!ok) {
                if (failure)
                    miss(state, failure);
                return;
            }
            std::vector<spread> by_phase;
            for (int at = 0; at < phases; ++at)
                by_phase.push_back(spread_of(recorder.of_phase(at)));
            runs_by_phase.push_back(by_phase);
        }
        state.SetIterationTime(wall_s);
    }
    if (!report_delays(state, what, runs_by_phase))
        miss(state, "goal missed");
}

// The posters during whole runs. range(0): the pause; range(1): how long
// the portal takes for each answer; range(2): 1 for answers as large as the
// size bound allows instead of the usual few bytes.
void BM_events_handled_during_a_run(benchmark::State& state)
{
    constexpr int runs = 3;
    portal_window w;
    if (!w.created) {
        miss(state, "no main window");
        return;
    }
    const int pause = int(state.range(0));
    const int answer_ms = int(state.range(1));
    const bool largest = state.range(2) != 0;
    const QByteArray& large = largest_answer_of_order_rows();
    w.server.set_default(largest ? scripted_response()
                                       .send(vex_test::http_head(200, large.size()))
                                       .trickle(large, large.size() / 32 + 1, 50)
                                 : records_answer(answer_ms));
    // February 2024, seven days a period: four queries.
    w.choose(2024, 2, 2024, 2, 7);
    const qsizetype n = periods_of(2024, 2, 2024, 2, 7);
    delay_recorder recorder;
    recorder.phase_now = [&w] {
        switch (vex_test::desk_run(w.window->desk).state()) {
        case rg_search_state::asking:
            return int(in_query);
        case rg_search_state::pausing:
            return int(in_pause);
        default:
            return -1;
        }
    };
    char what[120];
    std::snprintf(what, sizeof what, "pause %d ms, %s answers after %d ms, x %lld periods", pause,
                  largest ? "8 MiB (sent over 1.6 s)" : "small", answer_ms, (long long)n);
    judge_rounds(state, runs, recorder, what, nullptr, [&w, &state, pause, n] {
        qint64 wall_ns = 0;
        return w.timed_run(pause, n, wall_ns, state);
    });
}
BENCHMARK(BM_events_handled_during_a_run)
    ->Args({search_pause_ms, 2000, 0})
    ->Args({1000, 0, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The posters while a session check waits 5 s for the home page, three checks.
void BM_events_handled_during_a_session_check(benchmark::State& state)
{
    constexpr int checks = 3;
    portal_window w;
    if (!w.created) {
        miss(state, "no main window");
        return;
    }
    const QByteArray page = "window.SESSIONUSERNAME='op';";
    w.server.set_default(
        scripted_response().pause(5000).send(vex_test::http_head(200, page.size()) + page));
    delay_recorder recorder;
    recorder.phase_now = [&w] {
        return vex_test::desk_session_check_pending(w.window->desk) ? int(in_check) : -1;
    };
    judge_rounds(
        state, checks, recorder, "session check answered after 5000 ms",
        "the check did not find the user", [&w] {
            w.window->login_group->set_caption(QString());
            w.window->desk.check_session();
            return wait_until(
                       [&w] { return !vex_test::desk_session_check_pending(w.window->desk); },
                       60000) &&
                   w.window->login_group->title() == QStringLiteral("op");
        });
}
BENCHMARK(BM_events_handled_during_a_session_check)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The posters while a run waits for a portal that refuses every connection:
// the first check, then the wait with its own re-ask after 6 s.
void BM_events_handled_while_waiting_for_the_portal(benchmark::State& state)
{
    constexpr int runs = 3;
    constexpr int wait_ms = 8000;
    portal_window w;
    if (!w.created) {
        miss(state, "no main window");
        return;
    }
    // Nothing listens at the portal's address any more.
    w.server.stop();
    w.choose(2024, 2, 2024, 2, 7);
    delay_recorder recorder;
    recorder.phase_now = [&w] {
        return vex_test::desk_run(w.window->desk).state() == rg_search_state::waiting_for_portal
                   ? int(in_portal_wait)
                   : -1;
    };
    judge_rounds(state, runs, recorder, "portal refusing every connection, 8 s of waiting",
                 "the run did not wait for the portal", [&w] {
                     w.window->run_search();
                     const bool waiting = wait_until(
                         [&w] {
                             return vex_test::desk_run(w.window->desk).state() ==
                                    rg_search_state::waiting_for_portal;
                         },
                         60000);
                     wait_until([] { return false; }, wait_ms);
                     w.window->stop_search();
                     return waiting;
                 });
}
BENCHMARK(BM_events_handled_while_waiting_for_the_portal)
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

// How many name lookups hang in this process; -1 without the preloaded shim.
int hanging_lookups()
{
    using count = int (*)();
    const auto found = reinterpret_cast<count>(dlsym(RTLD_DEFAULT, "vex_hanging_lookups"));
    return found ? found() : -1;
}

// The child: the program itself on a portal that never answers. It starts a
// run on the hidden test button, closes the main window 300 ms into the
// first query, and prints the moment of the close and the lookups that hang.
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
                std::printf("closed %lld %d\n", (long long)monotonic_ns(), hanging_lookups());
                std::fflush(stdout);
                top->close();
            });
            test_button->click();
        }
    });
    return run_application(folder.path());
}

// The parent: from the close to the end of the process, as the parent sees
// it, over several runs of the child. range(0): 0 for a portal that holds
// the request, 1 for a name lookup that never returns.
void BM_exit_after_close_during_a_request(benchmark::State& state)
{
    const bool hanging_lookup = state.range(0) != 0;
    state.SetLabel(hanging_lookup ? "name lookup hangs" : "portal holds the request");
    scripted_server portal;
    portal.set_default(scripted_response::stall_before_status(60000));
    const QString url = hanging_lookup ? QStringLiteral("http://hanging.test:%1").arg(portal.port())
                                       : portal.url(QString());
    std::vector<double> exit_ms;
    int further_requests = 0;
    for (auto _ : state) {
        const int before = portal.request_count();
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (hanging_lookup) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("LD_PRELOAD"),
                               QStringLiteral(VEXMIRA_HANGING_LOOKUP_SHIM));
            child.setProcessEnvironment(environment);
        }
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--close-during-request"), url});
        if (!child.waitForStarted(10000)) {
            miss(state, "the child did not start");
            return;
        }
        qint64 closed_ns = -1;
        int lookups = -1;
        QByteArray out;
        while (closed_ns < 0 && child.waitForReadyRead(30000)) {
            out += child.readAllStandardOutput();
            const qsizetype at = out.indexOf("closed ");
            const qsizetype end = out.indexOf('\n', at);
            if (at >= 0 && end > at) {
                const QList<QByteArray> fields = out.mid(at + 7, end - at - 7).split(' ');
                closed_ns = fields.value(0).toLongLong();
                lookups = fields.value(1).toInt();
            }
        }
        const bool finished = child.waitForFinished(30000);
        const qint64 ended_ns = monotonic_ns();
        if (closed_ns < 0 || !finished || child.exitStatus() != QProcess::NormalExit ||
            child.exitCode() != 0) {
            if (!finished)
                child.kill();
            miss(state, "the child did not close and exit with code 0");
            return;
        }
        if (hanging_lookup && lookups < 1) {
            miss(state, "the child's name lookup did not hang");
            return;
        }
        const double ms = (ended_ns - closed_ns) / 1e6;
        exit_ms.push_back(ms);
        state.SetIterationTime(ms / 1e3);
        // Time for a request that a child still sent on its way out to arrive.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        further_requests += portal.request_count() - before - (hanging_lookup ? 0 : 1);
    }
    const double median = median_of(exit_ms);
    const double worst = *std::max_element(exit_ms.begin(), exit_ms.end());
    state.counters["exit_ms_median"] = median;
    state.counters["exit_ms_max"] = worst;
    state.counters["further_requests"] = further_requests;
    const bool met = median <= 1000 && further_requests == 0;
    char text[400];
    std::snprintf(text, sizeof text,
                  "close during a request (%s): %zu runs, close to exit median=%.1f ms max=%.1f "
                  "ms (goal median <= 1000 ms); requests beyond the first: %d (goal 0) %s\n"
                  "  each (ms):%s",
                  hanging_lookup ? "name lookup hangs" : "portal holds the request", exit_ms.size(),
                  median, worst, further_requests, met ? "MET" : "MISSED", joined(exit_ms).c_str());
    print_line(text);
    if (!met)
        miss(state, "goal missed");
}
BENCHMARK(BM_exit_after_close_during_a_request)
    ->Arg(0)
    ->Arg(1)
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
            miss(state, "no main window");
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
            miss(state, "the log box lost lines");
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
        if (last_ms / first_ms > 1.5) {
            miss(state, "goal missed");
            return;
        }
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
    return run_judged_benchmarks(argc, argv);
}
