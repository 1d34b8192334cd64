// Start-up time (process start to main window mapped) and idle resident
// memory of vexmira beside the floor program, in one run, under a private Xvfb.
// Run: build-bench/bench/startup_bench
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <cstdio>

namespace {

const char* display = ":73";

bool window_mapped(const QString& title)
{
    QProcess q;
    q.start(QStringLiteral("xwininfo"),
            {QStringLiteral("-display"), QString::fromLatin1(display), QStringLiteral("-root"),
             QStringLiteral("-tree")});
    q.waitForFinished(2000);
    return q.readAllStandardOutput().contains(title.toUtf8());
}

long rss_kib_tree(qint64 pid)
{
    // The program and, if any, its engine helpers.
    long total = 0;
    QProcess ps;
    ps.start(QStringLiteral("ps"), {QStringLiteral("-o"), QStringLiteral("rss="), QStringLiteral("--ppid"),
                                    QString::number(pid), QStringLiteral("-p"), QString::number(pid)});
    ps.waitForFinished(2000);
    for (const QByteArray& line : ps.readAllStandardOutput().split('\n'))
        total += line.trimmed().toLong();
    return total;
}

struct sample {
    double ms;
    long rss_kib;
    int helpers;
};

sample measure(const QString& program, const QString& title)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    p.setProcessEnvironment(env);
    p.setProgram(program);
    QElapsedTimer timer;
    timer.start();
    p.start();
    p.waitForStarted();
    while (!window_mapped(title) && timer.elapsed() < 20000)
        QThread::msleep(2);
    sample s{timer.nsecsElapsed() / 1e6, 0, 0};
    QThread::msleep(1500);
    s.rss_kib = rss_kib_tree(p.processId());
    QProcess pg;
    pg.start(QStringLiteral("pgrep"), {QStringLiteral("-P"), QString::number(p.processId())});
    pg.waitForFinished(2000);
    s.helpers = pg.readAllStandardOutput().count('\n');
    p.terminate();
    p.waitForFinished(5000);
    return s;
}

void BM_startup_beside_floor(benchmark::State& state)
{
    QProcess xvfb;
    xvfb.start(QStringLiteral("Xvfb"), {QString::fromLatin1(display), QStringLiteral("-screen"),
                                        QStringLiteral("0"), QStringLiteral("1280x800x24")});
    QThread::msleep(800);
    double program_ms = 0, floor_ms = 0;
    long program_rss = 0, floor_rss = 0;
    int runs = 0, helpers = 0;
    for (auto _ : state) {
        const sample f = measure(QStringLiteral(VEXMIRA_FLOOR_PATH), QStringLiteral("floor window"));
        const sample v = measure(QStringLiteral(VEXMIRA_PROGRAM_PATH), QStringLiteral("Vexmira V2.21"));
        floor_ms += f.ms;
        program_ms += v.ms;
        floor_rss += f.rss_kib;
        program_rss += v.rss_kib;
        helpers += v.helpers;
        ++runs;
    }
    xvfb.terminate();
    xvfb.waitForFinished();
    state.counters["program_ms"] = program_ms / runs;
    state.counters["floor_ms"] = floor_ms / runs;
    state.counters["time_ratio"] = program_ms / floor_ms;
    state.counters["program_rss_MiB"] = program_rss / runs / 1024.0;
    state.counters["floor_rss_MiB"] = floor_rss / runs / 1024.0;
    state.counters["rss_ratio"] = double(program_rss) / floor_rss;
    state.counters["engine_processes_at_idle"] = helpers / double(runs);
}
BENCHMARK(BM_startup_beside_floor)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
