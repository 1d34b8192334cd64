// First opening of the login window up to the loaded home page, and resident
// memory with it open, beside a bare Qt WebEngine view loading the same page.
// Each sample is a fresh process, so each pays the engine's start. Shown, not
// judged; a sample that cannot be taken ends it with exit code 1.
// Run: build-bench/bench/login_window_bench
#include "login/login_window.h"
#include "platform/ui/browser_engine.h"
#include "platform/ui/browser_engine_setup.h"
#include "tests/support/config_ini.h"
#include "tests/support/demo_portal_process.h"

#include "bench/goal.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineView>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include <unistd.h>

namespace {

// Resident memory of this process, and of it together with every process
// below it (the engine's helpers).
std::pair<long, long> rss_kib_self_and_tree()
{
    std::map<long, long> parent_of;
    std::map<long, long> rss_of;
    const long page_kib = sysconf(_SC_PAGESIZE) / 1024;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const long pid = entry.toLong(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        QFile statm(QStringLiteral("/proc/%1/statm").arg(pid));
        if (!stat.open(QIODevice::ReadOnly) || !statm.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        parent_of[pid] = fields.value(1).toLong();
        rss_of[pid] = statm.readAll().split(' ').value(1).toLong() * page_kib;
    }
    const long self = getpid();
    long tree = 0;
    for (const auto& [pid, rss] : rss_of) {
        for (long p = pid; p > 1; p = parent_of.count(p) ? parent_of[p] : 0) {
            if (p == self) {
                tree += rss;
                break;
            }
        }
    }
    return {rss_of[self], tree};
}

template <typename sender_type, typename signal_type>
bool wait_for(sender_type* sender, signal_type signal)
{
    QEventLoop loop;
    bool ok = false;
    QObject::connect(sender, signal, &loop, [&](bool loaded) {
        ok = loaded;
        loop.quit();
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    return ok;
}

void settle()
{
    QEventLoop loop;
    QTimer::singleShot(1500, &loop, &QEventLoop::quit);
    loop.exec();
}

int child_main(int argc, char** argv, bool login_window, const QString& base_url)
{
    prepare_browser_engine();
    QApplication app(argc, argv);
    QTemporaryDir folder;
    if (!vex_test::write_config_ini(folder.path(), {base_url, QStringLiteral("1")}))
        return 2;

    double ms = 0;
    bool loaded = false;
    std::pair<long, long> rss;
    if (login_window) {
        auto login = std::make_unique<rg_DengLuChuangKou>(folder.path());
        QElapsedTimer timer;
        timer.start();
        login->open();
        auto* view = login->window()->findChild<rg_browser_view*>(QStringLiteral("browser_view"));
        loaded = wait_for(view, &rg_browser_view::load_finished);
        ms = timer.nsecsElapsed() / 1e6;
        settle();
        rss = rss_kib_self_and_tree();
        login.reset();
        shutdown_browser_engine();
    } else {
        QElapsedTimer timer;
        timer.start();
        auto view = std::make_unique<QWebEngineView>();
        view->resize(752, 576);
        view->show();
        view->load(QUrl(base_url + QStringLiteral("/ass/index/home")));
        loaded = wait_for(view.get(), &QWebEngineView::loadFinished);
        ms = timer.nsecsElapsed() / 1e6;
        settle();
        rss = rss_kib_self_and_tree();
    }
    std::printf("%d %f %ld %ld\n", loaded ? 1 : 0, ms, rss.first, rss.second);
    return loaded ? 0 : 1;
}

struct sample {
    double ms = 0;
    long rss_kib = 0;
    long tree_kib = 0;
};

bool run_child(const char* mode, const QString& base_url, sample& out)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(mode), base_url});
    if (!child.waitForFinished(120000) || child.exitCode() != 0)
        return false;
    const QList<QByteArray> fields =
        child.readAllStandardOutput().trimmed().split('\n').last().split(' ');
    out.ms = fields.value(1).toDouble();
    out.rss_kib = fields.value(2).toLong();
    out.tree_kib = fields.value(3).toLong();
    return fields.value(0) == "1";
}

void BM_login_window_first_open_beside_bare_view(benchmark::State& state)
{
    vex_test::demo_portal_process portal;
    if (!portal.started()) {
        miss(state, "demo portal did not start");
        return;
    }
    sample login_sum, bare_sum;
    int runs = 0;
    for (auto _ : state) {
        sample login, bare;
        if (!run_child("--child-bare", portal.base_url(), bare) ||
            !run_child("--child-login", portal.base_url(), login)) {
            miss(state, "a child did not load the page");
            return;
        }
        bare_sum.ms += bare.ms;
        bare_sum.rss_kib += bare.rss_kib;
        bare_sum.tree_kib += bare.tree_kib;
        login_sum.ms += login.ms;
        login_sum.rss_kib += login.rss_kib;
        login_sum.tree_kib += login.tree_kib;
        ++runs;
    }
    state.counters["login_ms"] = login_sum.ms / runs;
    state.counters["bare_ms"] = bare_sum.ms / runs;
    state.counters["time_ratio"] = login_sum.ms / bare_sum.ms;
    state.counters["login_rss_MiB"] = login_sum.rss_kib / runs / 1024.0;
    state.counters["bare_rss_MiB"] = bare_sum.rss_kib / runs / 1024.0;
    state.counters["rss_ratio"] = double(login_sum.rss_kib) / bare_sum.rss_kib;
    state.counters["login_tree_MiB"] = login_sum.tree_kib / runs / 1024.0;
    state.counters["bare_tree_MiB"] = bare_sum.tree_kib / runs / 1024.0;
    state.counters["tree_ratio"] = double(login_sum.tree_kib) / bare_sum.tree_kib;
}
BENCHMARK(BM_login_window_first_open_beside_bare_view)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 &&
        (std::strcmp(argv[1], "--child-login") == 0 || std::strcmp(argv[1], "--child-bare") == 0))
        return child_main(argc, argv, std::strcmp(argv[1], "--child-login") == 0,
                          QString::fromLocal8Bit(argv[2]));
    // QProcess and the demo portal want an application object.
    QCoreApplication app(argc, argv);
    return run_judged_benchmarks(argc, argv);
}
