#include "journal/run_journal.h"

#include "portal/periods.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QEventLoop>
#include <QTimer>

#include "bench/goal.h"
#include "bench/measures.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int wait_ms = 600000;
// Goals: what one period costs the window's thread, the worst of a run's
// calls; and the journal's part of the start, median of the rounds. A miss,
// or a round that could not measure, ends the benchmark with exit code 1.
constexpr double period_goal_ms = 2;
constexpr double start_goal_ms = 50;

// The window's opening choice: 2020年1月 to 2025年1月, 6 days a period.
// Made on first use: the period texts' marks are themselves made at static
// initialisation, in another file.
const QStringList& opening_periods()
{
    static const QStringList periods = build_period_list(2020, 1, 2025, 1, 6);
    return periods;
}

rg_journal_run opening_run()
{
    rg_journal_run run;
    run.started_at = QDateTime::currentDateTime();
    run.start_year = 2020;
    run.start_month = 1;
    run.end_year = 2025;
    run.end_month = 1;
    run.period_days = 6;
    run.nd = QStringLiteral("1714523415123");
    run.period_count = opening_periods().size();
    return run;
}

rg_journal_period answered(qint64 run_id, qsizetype index)
{
    rg_journal_period period;
    period.run_id = run_id;
    period.index = index;
    period.period_text = opening_periods()[index % opening_periods().size()];
    period.status_code = 200;
    period.count = int(index % 17);
    period.answered_at = QDateTime::currentDateTime();
    return period;
}

// Runs the event loop until the call started by `ask` answers. (QTest's
// qWaitFor sleeps 10 ms between its looks, more than what is measured.)
template <typename Ask> bool answered_within(Ask ask)
{
    QEventLoop loop;
    bool done = false;
    ask([&] {
        done = true;
        loop.quit();
    });
    if (!done) {
        QTimer::singleShot(wait_ms, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done;
}

qint64 begin(rg_run_journal& journal)
{
    qint64 id = 0;
    answered_within([&](auto done) {
        journal.begin_run(opening_run(), [&id, done](qint64 started) {
            id = started;
            done();
        });
    });
    return id;
}

bool flushed(rg_run_journal& journal)
{
    return answered_within([&](auto done) { journal.flush(done); });
}

// The journal beside the build, not in a RAM disk: its commits reach a disk.
QString bench_folder_base()
{
    return QDir::currentPath();
}

using vex_bench::percentile;

// What record_period costs the UI thread: the call only; the writing is the
// journal thread's.
void BM_record_period_ui_thread(benchmark::State& state)
{
    QTemporaryDir folder(bench_folder_base() + QStringLiteral("/journal-bench-XXXXXX"));
    rg_run_journal journal(folder.path());
    const qint64 id = begin(journal);
    if (!id) {
        miss(state, "no run");
        return;
    }
    std::vector<double> call_us;
    qsizetype index = 0;
    QElapsedTimer call;
    for (auto _ : state) {
        const rg_journal_period period = answered(id, index++);
        call.start();
        journal.record_period(period);
        call_us.push_back(call.nsecsElapsed() / 1e3);
    }
    QElapsedTimer drain;
    drain.start();
    if (!flushed(journal))
        miss(state, "the journal did not finish");
    state.counters["call_us_p50"] = percentile(call_us, 0.5);
    state.counters["call_us_p99"] = percentile(call_us, 0.99);
    state.counters["call_us_max"] = percentile(call_us, 1.0);
    state.counters["drain_ms"] = drain.nsecsElapsed() / 1e6;
    const double worst_ms = percentile(call_us, 1.0) / 1e3;
    const bool met = worst_ms <= period_goal_ms;
    std::fprintf(stderr,
                 "record_period on the window's thread, %zu periods: p50 %.3f ms, p99 %.3f ms, "
                 "worst %.3f ms (goal worst <= %.0f ms) %s\n",
                 call_us.size(), percentile(call_us, 0.5) / 1e3, percentile(call_us, 0.99) / 1e3,
                 worst_ms, period_goal_ms, met ? "MET" : "MISSED");
    if (!met)
        miss(state, "goal missed");
}
BENCHMARK(BM_record_period_ui_thread)->Iterations(305)->Unit(benchmark::kMicrosecond);

// One period from the call to its commit on the disk (synchronous=FULL),
// the answer of a flush telling it is done: the journal thread's time.
void BM_record_period_written(benchmark::State& state)
{
    QTemporaryDir folder(bench_folder_base() + QStringLiteral("/journal-bench-XXXXXX"));
    rg_run_journal journal(folder.path());
    const qint64 id = begin(journal);
    if (!id) {
        miss(state, "no run");
        return;
    }
    qsizetype index = 0;
    std::vector<double> written_ms;
    for (auto _ : state) {
        QElapsedTimer written;
        written.start();
        journal.record_period(answered(id, index++));
        if (!flushed(journal)) {
            miss(state, "the journal did not finish");
            return;
        }
        const double ms = written.nsecsElapsed() / 1e6;
        written_ms.push_back(ms);
        state.SetIterationTime(ms / 1e3);
    }
    state.counters["written_ms_p50"] = percentile(written_ms, 0.5);
    state.counters["written_ms_max"] = percentile(written_ms, 1.0);
}
BENCHMARK(BM_record_period_written)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// 100 runs of the opening choice's 305 periods, the latest unfinished with its
// last period still to ask (a complete run is not offered again).
class large_journal {
  public:
    large_journal() : folder_(bench_folder_base() + QStringLiteral("/journal-bench-XXXXXX"))
    {
        rg_run_journal journal(folder_.path());
        for (int run = 0; run < 100; ++run) {
            const qint64 id = begin(journal);
            if (!id)
                return;
            const qsizetype answered_periods = opening_periods().size() - (run < 99 ? 0 : 1);
            for (qsizetype i = 0; i < answered_periods; ++i)
                journal.record_period(answered(id, i));
            if (run < 99)
                journal.end_run(id, rg_run_end::finished);
        }
        made_ = flushed(journal);
    }
    bool made() const { return made_; }
    QString folder() const { return folder_.path(); }

  private:
    QTemporaryDir folder_;
    bool made_ = false;
};

large_journal& shared_large_journal()
{
    static large_journal journal;
    return journal;
}

// What the journal adds to the start: making it and the answer of
// take_unfinished_run (the run and its 304 periods), the page cache warm.
void BM_start_with_100_runs(benchmark::State& state)
{
    large_journal& large = shared_large_journal();
    if (!large.made()) {
        miss(state, "the journal was not made");
        return;
    }
    std::vector<double> construct_ms;
    std::vector<double> start_ms;
    for (auto _ : state) {
        QElapsedTimer start;
        start.start();
        auto journal = std::make_unique<rg_run_journal>(large.folder());
        construct_ms.push_back(start.nsecsElapsed() / 1e6);
        qsizetype periods = -1;
        answered_within([&](auto done) {
            journal->take_unfinished_run([&periods, done](const auto& run, const auto& list) {
                periods = run ? list.size() : 0;
                done();
            });
        });
        if (periods != 304) {
            miss(state, ("take_unfinished_run answered with " + std::to_string(periods) +
                         " periods, not 304")
                            .c_str());
            return;
        }
        start_ms.push_back(start.nsecsElapsed() / 1e6);
        state.SetIterationTime(start_ms.back() / 1e3);
        state.PauseTiming();
        journal.reset(); // lets go of the run for the next round
        state.ResumeTiming();
    }
    state.counters["construct_ms_max"] = percentile(construct_ms, 1.0);
    const double median_ms = percentile(start_ms, 0.5);
    const bool met = median_ms <= start_goal_ms;
    std::fprintf(stderr,
                 "journal at start with 100 runs, to the unfinished run's 304 periods: %zu rounds, "
                 "median %.2f ms, worst %.2f ms (goal median <= %.0f ms) %s\n",
                 start_ms.size(), median_ms, percentile(start_ms, 1.0), start_goal_ms,
                 met ? "MET" : "MISSED");
    if (!met)
        miss(state, "goal missed");
}
BENCHMARK(BM_start_with_100_runs)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_read_runs_of_100(benchmark::State& state)
{
    large_journal& large = shared_large_journal();
    if (!large.made()) {
        miss(state, "the journal was not made");
        return;
    }
    rg_run_journal journal(large.folder());
    if (!flushed(journal)) {
        miss(state, "the journal did not open");
        return;
    }
    for (auto _ : state) {
        QElapsedTimer read;
        read.start();
        qsizetype runs = -1;
        answered_within([&](auto done) {
            journal.read_runs([&runs, done](const QList<rg_journal_run>& list) {
                runs = list.size();
                done();
            });
        });
        if (runs != 100) {
            miss(state, "read_runs did not answer with 100 runs");
            return;
        }
        state.SetIterationTime(read.nsecsElapsed() / 1e9);
    }
}
BENCHMARK(BM_read_runs_of_100)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return run_judged_benchmarks(argc, argv);
}
