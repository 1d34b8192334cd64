// Start-up time (process start to main window mapped) and idle resident
// memory of vexmira beside two floors, in one run, under a private Xvfb: a
// bare window, and the same window laying out and drawing the main window's
// texts. The three take turns (45), each turn in another order, so that none is
// always measured first or after the same other; the ratio of the medians of
// their times is judged, the median of the turns' own ratios shown beside it.
// The main window cannot be drawn without its CJK fonts, loaded at its first
// text's measure before it is shown (6-7 ms of its start here), which the
// bare window never needs: the goal is the program's start at most 1.05
// times the floor with the texts, with a session bus of its own and without
// any, and with a journal of 100,000 runs of 305 periods beside it (a copy
// of the program in that journal's folder); the ratio to the bare floor is
// shown beside it (1.1 there). A missed goal is an error of the benchmark and
// exit code 1.
// Run: build-bench/bench/startup_bench (on two cores: taskset -c 0,1 ...)
#include "bench/goal.h"
#include "bench/journal_files.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <X11/Xlib.h>

namespace {

// A display of its own, numbered by Xvfb, so a leftover server of an earlier
// run can never be measured instead.
QByteArray display;
// The session bus of the desktop the programs run on; empty: none, as in CI.
QByteArray session_bus;
// An address where no bus listens: without one set, libdbus would start a bus
// for the display (dbus-launch --autolaunch) and measure that instead.
const QByteArray no_bus = "unix:path=/nonexistent/vexmira-startup-bench-bus";
constexpr double goal_time_ratio = 1.05;
constexpr double bare_floor_ratio = 1.1;

// A window may go between listing it and asking its name.
int ignore_x_error(Display*, XErrorEvent*)
{
    return 0;
}

// Asks the X server itself, without starting a process per look: a poll
// through another program costs milliseconds and blurs the figures.
bool window_exists(Display* x, const QByteArray& title)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count))
        return false;
    bool found = false;
    for (unsigned int i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(x, children[i], &name) && name) {
            found = title == name;
            XFree(name);
        }
    }
    if (children)
        XFree(children);
    return found;
}

long rss_kib_tree(qint64 pid)
{
    // The program and, if any, its engine helpers.
    long total = 0;
    QProcess ps;
    ps.start(QStringLiteral("ps"),
             {QStringLiteral("-o"), QStringLiteral("rss="), QStringLiteral("--ppid"),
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

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Turns of the three; in the first few the programs are left to settle and
// their memory is taken, the others end each program once its window is up.
constexpr int turns = 45;
constexpr int memory_turns = 5;

// `settle`: the memory and the engine helpers are looked at after a while.
sample measure(Display* x, const QString& program, const QString& title, bool settle)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(display));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
               QString::fromLatin1(session_bus.isEmpty() ? no_bus : session_bus));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    p.setProcessEnvironment(env);
    p.setProgram(program);
    QElapsedTimer timer;
    timer.start();
    p.start();
    p.waitForStarted();
    const QByteArray name = title.toUtf8();
    while (!window_exists(x, name) && timer.elapsed() < 20000)
        QThread::usleep(500);
    sample s{timer.nsecsElapsed() / 1e6, 0, 0};
    if (settle) {
        QThread::msleep(1500);
        s.rss_kib = rss_kib_tree(p.processId());
        QProcess pg;
        pg.start(QStringLiteral("pgrep"), {QStringLiteral("-P"), QString::number(p.processId())});
        pg.waitForFinished(2000);
        s.helpers = pg.readAllStandardOutput().count('\n');
    }
    p.terminate();
    p.waitForFinished(5000);
    return s;
}

// The program beside a journal of 100,000 runs: a copy of it in that
// journal's folder, where it keeps runs.db. Empty when it cannot be made.
QString program_beside_large_journal()
{
    const QString folder = vex_bench::journal_of_runs(100000);
    if (folder.isEmpty())
        return {};
    const QString copy = folder + QStringLiteral("/vexmira");
    QFile::remove(copy);
    return QFile::copy(QStringLiteral(VEXMIRA_PROGRAM_PATH), copy) ? copy : QString();
}

// state.range(0): 1 runs both programs on a desktop-like session with its own
// D-Bus session bus (as an operator's desktop has), 0 without any bus, 2 with
// its own bus and the program beside a journal of 100,000 runs.
void BM_startup_beside_floor(benchmark::State& state)
{
    QProcess bus;
    session_bus.clear();
    QString program = QStringLiteral(VEXMIRA_PROGRAM_PATH);
    if (state.range(0) == 2) {
        program = program_beside_large_journal();
        if (program.isEmpty()) {
            miss(state, "the journal could not be made");
            return;
        }
    }
    if (state.range(0) >= 1) {
        bus.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--nofork"),
                   QStringLiteral("--print-address=1")});
        if (!bus.waitForReadyRead(10000)) {
            miss(state, "dbus-daemon did not start");
            return;
        }
        session_bus = bus.readLine().trimmed();
    }
    QProcess xvfb;
    xvfb.start(QStringLiteral("Xvfb"),
               {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                QStringLiteral("0"), QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                QStringLiteral("tcp")});
    if (!xvfb.waitForReadyRead(20000)) {
        miss(state, "Xvfb did not start");
        return;
    }
    display = ":" + xvfb.readLine().trimmed();
    XSetErrorHandler(ignore_x_error);
    Display* x = XOpenDisplay(display.constData());
    if (!x) {
        miss(state, "cannot open the Xvfb display");
        return;
    }
    std::vector<double> program_ms, floor_ms, texts_ms, ratios, texts_ratios;
    long program_rss = 0, floor_rss = 0;
    int runs = 0, helpers = 0;
    for (auto _ : state) {
        const bool settle = runs < memory_turns;
        sample f{}, t{}, v{};
        // Floor, texts, program; then texts, program, floor; then program, ...
        for (int place = 0; place < 3; ++place) {
            switch ((runs + place) % 3) {
            case 0:
                f = measure(x, QStringLiteral(VEXMIRA_FLOOR_PATH), QStringLiteral("floor window"),
                            settle);
                break;
            case 1:
                t = measure(x, QStringLiteral(VEXMIRA_FLOOR_TEXTS_PATH),
                            QStringLiteral("floor window with texts"), settle);
                break;
            default:
                v = measure(x, program, QStringLiteral("Vexmira V2.21"), settle);
            }
        }
        floor_ms.push_back(f.ms);
        texts_ms.push_back(t.ms);
        program_ms.push_back(v.ms);
        ratios.push_back(v.ms / f.ms);
        texts_ratios.push_back(v.ms / t.ms);
        floor_rss += f.rss_kib;
        program_rss += v.rss_kib;
        helpers += v.helpers;
        ++runs;
    }
    XCloseDisplay(x);
    if (bus.state() != QProcess::NotRunning) {
        bus.terminate();
        bus.waitForFinished();
    }
    xvfb.terminate();
    xvfb.waitForFinished();
    const double program_median = median(program_ms);
    const double floor_median = median(floor_ms);
    const double texts_median = median(texts_ms);
    const double ratio = program_median / floor_median;
    const double texts_ratio = program_median / texts_median;
    state.counters["program_ms"] = program_median;
    state.counters["floor_ms"] = floor_median;
    state.counters["floor_texts_ms"] = texts_median;
    state.counters["time_ratio"] = ratio;
    state.counters["texts_time_ratio"] = texts_ratio;
    const int settled = std::min(runs, memory_turns);
    state.counters["program_rss_MiB"] = program_rss / settled / 1024.0;
    state.counters["floor_rss_MiB"] = floor_rss / settled / 1024.0;
    state.counters["rss_ratio"] = double(program_rss) / floor_rss;
    state.counters["engine_processes_at_idle"] = helpers / double(settled);
    const bool met = texts_ratio <= goal_time_ratio;
    std::fprintf(stderr,
                 "start-up, %s: medians of %d turns: program %.1f ms, floor with the window's "
                 "texts %.1f ms, ratio %.3f (goal <= %.2f) %s, median of the turns' ratios %.3f; "
                 "bare floor %.1f ms, ratio %.3f (shown; %.1f there: %s), median of the turns' "
                 "ratios %.3f\n",
                 state.range(0) == 2   ? "own session bus, 100000 runs in the journal"
                 : state.range(0) == 1 ? "own session bus"
                                       : "no session bus",
                 runs, program_median, texts_median, texts_ratio, goal_time_ratio,
                 met ? "MET" : "MISSED", median(texts_ratios), floor_median, ratio,
                 bare_floor_ratio, ratio <= bare_floor_ratio ? "within" : "over", median(ratios));
    if (!met) {
        miss(state, "start-up goal missed");
    }
}
BENCHMARK(BM_startup_beside_floor)
    ->ArgName("session_bus")
    ->Arg(1)
    ->Arg(0)
    ->Arg(2)
    ->Iterations(turns)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // The journal is made, once, through the journal's own calls.
    QCoreApplication app(argc, argv);
    return run_judged_benchmarks(argc, argv);
}
