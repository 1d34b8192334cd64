// Opening the history window on 1000 runs of 305 periods: from the journal's
// data in hand (show_runs, show_run) to the first paint of the window with its
// chart. Goal: at most 200 ms, the worst of the openings; a miss ends the
// benchmark with exit code 1. Also the switch to another run in an open
// window, to its chart painted again.
// Run: build-bench/bench/history_window_bench
#include "app/history_window.h"
#include "platform/http_client.h"
#include "tests/support/journal_samples.h"

#include "bench/goal.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>

#include <cstdio>
#include <memory>

namespace {

constexpr int run_count = 1000;
constexpr double goal_ms = 200;

const QList<vex_test::journal_sample>& samples()
{
    static const QList<vex_test::journal_sample> all = [] {
        QList<vex_test::journal_sample> made;
        for (int id = 1; id <= run_count; ++id)
            made.append(vex_test::make_journal_sample(id, 2020, 1, 2025, 1, 6, {id % 305}));
        return made;
    }();
    return all;
}

QList<rg_journal_run> runs()
{
    QList<rg_journal_run> all;
    for (const auto& sample : samples())
        all.append(sample.run);
    return all;
}

// Counts the paints a widget has finished.
class paint_counter : public QObject {
  public:
    explicit paint_counter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

bool wait_for_paint(const paint_counter& counter, int after)
{
    QElapsedTimer limit;
    limit.start();
    while (counter.paints <= after) {
        if (limit.elapsed() > 20000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // The paint event has been delivered; let it finish being flushed.
    QCoreApplication::processEvents();
    return true;
}

void print_line(const char* text)
{
    std::fprintf(stderr, "%s\n", text);
}

void BM_open_with_thousand_runs(benchmark::State& state)
{
    const QList<rg_journal_run> all = runs();
    const auto& latest = samples().back();
    double worst_ms = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        rg_history_window window;
        paint_counter chart_paints(window.month_chart);
        window.show_runs(all);
        window.show_run(latest.run, latest.periods);
        window.show();
        if (!wait_for_paint(chart_paints, 0)) {
            miss(state, "the window was never painted");
            return;
        }
        const double ms = t.nsecsElapsed() / 1e6;
        worst_ms = std::max(worst_ms, ms);
        state.SetIterationTime(ms / 1e3);
        if (window.periods_table->rowCount() != latest.periods.size()) {
            miss(state, "the periods are not all shown");
            return;
        }
    }
    char text[200];
    std::snprintf(text, sizeof text,
                  "history window, %d runs of 305 periods: worst %.1f ms to the first paint "
                  "(goal <= %.0f ms) %s",
                  run_count, worst_ms, goal_ms, worst_ms <= goal_ms ? "MET" : "MISSED");
    print_line(text);
    state.counters["worst_ms"] = worst_ms;
    if (worst_ms > goal_ms)
        miss(state, "goal missed");
}
BENCHMARK(BM_open_with_thousand_runs)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_switch_to_another_run(benchmark::State& state)
{
    rg_history_window window;
    paint_counter chart_paints(window.month_chart);
    window.show_runs(runs());
    window.show();
    if (!wait_for_paint(chart_paints, 0)) {
        miss(state, "the window was never painted");
        return;
    }
    int next = 0;
    for (auto _ : state) {
        const auto& sample = samples()[next++ % run_count];
        const int before = chart_paints.paints;
        QElapsedTimer t;
        t.start();
        window.show_run(sample.run, sample.periods);
        if (!wait_for_paint(chart_paints, before)) {
            miss(state, "the chart was not painted again");
            return;
        }
        state.SetIterationTime(t.nsecsElapsed() / 1e9);
    }
}
BENCHMARK(BM_switch_to_another_run)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    rg_http_library http;
    QApplication app(argc, argv);
    // The samples are made before any clock runs.
    samples();
    return run_judged_benchmarks(argc, argv);
}
