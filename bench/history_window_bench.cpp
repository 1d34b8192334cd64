// The history window from the click on journals of 1,000, 10,000 and
// 100,000 runs of 305 periods: the window made on the desk and shown, the
// journal's reading included, to the first paint of its chart with the
// latest run. Goals: at most 200 ms (500 ms at 100,000 runs), the worst of
// the openings. The switch to another run in an open window, from its data
// in hand to its chart painted again (shown).
// The exports from the click, as the operator makes them: every run chosen
// (Ctrl+A), the button pressed, the file answered at once, to the window's
// "已导出：". The CSV of 10,000 runs and the workbook of 1,000. Judged, the
// worst of the turns: the time (CSV at most 30 s, workbook 15 s), the memory
// the process takes over what it held before the click (its peak resident
// set, at most 100 MiB and 150 MiB), and the window's event delay while the
// export runs (a 10 ms timer's lateness, 99th percentile at most 50 ms).
// A miss ends the benchmark with exit code 1.
// Run: build-bench/bench/history_window_bench (the journals are made once,
// under build-bench/bench/, 3 GB for the largest)
#include "app/history_window.h"
#include "bench/journal_files.h"
#include "bench/measures.h"
#include "search/search_desk.h"
#include "platform/http_client.h"
#include "tests/support/journal_samples.h"
#include "tests/support/history_window_seam.h"

#include "bench/goal.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>
#include <QTest>
#include <QTemporaryDir>
#include <QFile>

#include <cstdio>
#include <memory>

namespace {

constexpr int run_count = 1000;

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

// The chart painted with the latest run's periods shown.
class shown_paint : public QObject {
  public:
    explicit shown_paint(rg_history_window& window) : window_(window)
    {
        window.month_chart->installEventFilter(this);
    }
    bool seen = false;

  protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && window_.periods_table->rowCount() > 0)
            seen = true;
        return false;
    }

  private:
    rg_history_window& window_;
};

// From the click: the window made on the desk (as "检索记录…" makes it) and
// shown, the journal's reading of the latest runs and of the latest run's
// periods included, to its chart painted with them. state.range(0): runs of
// 305 periods in the journal. Goal: the worst of the openings.
void BM_open_from_the_click(benchmark::State& state)
{
    const int journal_runs = int(state.range(0));
    const double goal = journal_runs >= 100000 ? 500 : 200;
    const QString folder = vex_bench::journal_of_runs(journal_runs);
    if (folder.isEmpty()) {
        miss(state, "the journal could not be made");
        return;
    }
    rg_search_desk desk(folder);
    desk.open_journal();
    // Opened, and its offer looked for, before any clock runs.
    bool ready = false;
    desk.read_runs_page(0, 1, [&ready](const rg_journal_runs_page&) { ready = true; });
    QElapsedTimer limit;
    limit.start();
    while (!ready && limit.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    double worst_ms = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        auto window = std::make_unique<rg_history_window>(desk);
        shown_paint painted(*window);
        window->show();
        while (!painted.seen && t.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // The paint event has been delivered; let it finish being flushed.
        QCoreApplication::processEvents();
        const double ms = t.nsecsElapsed() / 1e6;
        if (!painted.seen || window->periods_table->rowCount() != vex_bench::periods_per_run) {
            miss(state, "the latest run was never shown");
            return;
        }
        worst_ms = std::max(worst_ms, ms);
        state.SetIterationTime(ms / 1e3);
    }
    char text[200];
    std::snprintf(text, sizeof text,
                  "history window from the click, %d runs of %d periods: worst %.1f ms to the "
                  "chart painted (goal <= %.0f ms) %s",
                  journal_runs, vex_bench::periods_per_run, worst_ms, goal,
                  worst_ms <= goal ? "MET" : "MISSED");
    print_line(text);
    state.counters["worst_ms"] = worst_ms;
    if (worst_ms > goal)
        miss(state, "goal missed");
}
BENCHMARK(BM_open_from_the_click)
    ->ArgName("runs")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_switch_to_another_run(benchmark::State& state)
{
    const auto made = rg_history_window_test_seam::make();
    rg_history_window& window = *made;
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

struct export_case {
    const char* name;
    rg_export_kind kind;
    int runs;
    double goal_s;
    double goal_mib;
};
const export_case cases[] = {
    {"CSV", rg_export_kind::csv, 10000, 30, 100},
    {"Excel", rg_export_kind::workbook, 1000, 15, 150},
};
constexpr double goal_delay_ms = 50;
constexpr int tick_ms = 10;

void wait_until(const std::function<bool()>& condition, int limit_ms)
{
    QElapsedTimer limit;
    limit.start();
    while (!condition() && limit.elapsed() < limit_ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void BM_export_from_the_click(benchmark::State& state)
{
    const export_case& c = cases[state.range(0)];
    const QString folder = vex_bench::journal_of_runs(c.runs);
    if (folder.isEmpty()) {
        miss(state, "the journal could not be made");
        return;
    }
    rg_search_desk desk(folder);
    desk.open_journal();
    auto window = std::make_unique<rg_history_window>(desk);
    window->show();
    wait_until([&] { return window->periods_table->rowCount() > 0; }, 600000);
    QTemporaryDir target;
    const QString path = target.filePath(
        c.kind == rg_export_kind::csv ? QStringLiteral("runs.csv") : QStringLiteral("runs.xlsx"));
    window->choose_file = [&path](const QString&, const QString&, const QString&,
                                  std::function<void(const QString&)> chosen) { chosen(path); };
    window->runs_table->setFocus();
    QTest::keyClick(window->runs_table, Qt::Key_A, Qt::ControlModifier);
    if (!window->every_run_selected()) {
        miss(state, "Ctrl+A did not select every run");
        return;
    }
    QPushButton* button = c.kind == rg_export_kind::csv ? window->export_csv_button.data()
                                                        : window->export_excel_button.data();
    double worst_s = 0, worst_mib = 0, worst_delay = 0;
    qint64 size = 0;
    for (auto _ : state) {
        QFile::remove(path);
        // Settled: what the process holds before the click.
        QCoreApplication::processEvents();
        const long idle_kib = vex_bench::status_kb("VmRSS");
        vex_bench::reset_peak();
        std::vector<double> delays;
        QElapsedTimer since_tick;
        QTimer ticks;
        ticks.setTimerType(Qt::PreciseTimer);
        ticks.setInterval(tick_ms);
        QObject::connect(&ticks, &QTimer::timeout, [&] {
            delays.push_back(std::max(0.0, since_tick.nsecsElapsed() / 1e6 - tick_ms));
            since_tick.restart();
        });
        QElapsedTimer t;
        t.start();
        since_tick.start();
        ticks.start();
        button->click();
        // Every run's id is read first, then the export starts and runs.
        wait_until([&] { return window->exporting(); }, 600000);
        wait_until([&] { return !window->exporting(); }, 600000);
        const double seconds = t.nsecsElapsed() / 1e9;
        ticks.stop();
        const long peak_kib = vex_bench::status_kb("VmHWM");
        if (!window->status_text().startsWith(QStringLiteral("已导出："))) {
            miss(state, "the export did not end written");
            std::fprintf(stderr, "%s\n", qPrintable(window->status_text()));
            return;
        }
        size = QFileInfo(path).size();
        const double over_mib = (peak_kib - idle_kib) / 1024.0;
        const double delay = vex_bench::percentile(delays, 0.99);
        worst_s = std::max(worst_s, seconds);
        worst_mib = std::max(worst_mib, over_mib);
        worst_delay = std::max(worst_delay, delay);
        state.SetIterationTime(seconds);
    }
    const bool met = worst_s <= c.goal_s && worst_mib <= c.goal_mib && worst_delay <= goal_delay_ms;
    std::fprintf(stderr,
                 "%s export from the click, %d runs of %d periods (%.1f MB): worst %.2f s (goal "
                 "<= %.0f s), %.1f MiB over idle (goal <= %.0f MiB), event delay p99 %.3f ms "
                 "(goal <= %.0f ms) %s\n",
                 c.name, c.runs, vex_bench::periods_per_run, size / 1e6, worst_s, c.goal_s,
                 worst_mib, c.goal_mib, worst_delay, goal_delay_ms, met ? "MET" : "MISSED");
    state.counters["worst_s"] = worst_s;
    state.counters["over_idle_MiB"] = worst_mib;
    state.counters["delay_p99_ms"] = worst_delay;
    if (!met)
        miss(state, "goal missed");
}
BENCHMARK(BM_export_from_the_click)
    ->ArgName("csv0_excel1")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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
