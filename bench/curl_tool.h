#pragma once

#include <QByteArray>
#include <QString>

#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

extern char** environ;

// Requests per benchmark iteration, ours and the curl tool's alike: one
// process, one connection, this many requests on it.
inline constexpr int requests_per_run = 100;

// Repetitions of each measured case: their median is judged.
inline constexpr int repetitions = 15;

// The program and its peers take turns: the repetitions of every case run in
// a random interleaved order unless the command line says otherwise, so that
// a drift of the machine (its heap, its clock, other work) falls on all alike.
inline std::vector<char*> taking_turns(int argc, char** argv)
{
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> arguments(argv, argv + argc);
    const bool said = std::any_of(arguments.begin(), arguments.end(), [](const char* a) {
        return std::string(a).rfind("--benchmark_enable_random_interleaving", 0) == 0;
    });
    if (!said)
        arguments.insert(arguments.begin() + 1, interleave);
    arguments.push_back(nullptr);
    return arguments;
}

// The program's order query as the curl tool sends it, `count` times to
// `url` over one connection; `options` go before the request's own.
inline std::vector<std::string> curl_tool_queries(const std::vector<std::string>& options,
                                                  const QString& user_agent, const QString& cookie,
                                                  const QString& body, const QString& url,
                                                  int count)
{
    std::vector<std::string> arguments = {"curl", "-s", "--fail"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const std::vector<std::string> request = {"-X",
                                              "POST",
                                              "-H",
                                              ("User-Agent: " + user_agent).toStdString(),
                                              "-H",
                                              ("Cookie: " + cookie).toStdString(),
                                              "-H",
                                              "Accept-Encoding: deflate, gzip",
                                              "--data-binary",
                                              body.toStdString()};
    arguments.insert(arguments.end(), request.begin(), request.end());
    for (int i = 0; i < count; ++i)
        arguments.push_back(url.toStdString());
    return arguments;
}

// The fair peer: libcurl driven bare in this process, one easy handle per
// run (as a client per main window), requests_per_run of the program's order
// queries on its one connection, the answer gathered in memory. `ca_bundle`:
// the trust store it is given, the very file the client is given as its
// store; empty for plain http. Each answer must be `expected`.
class libcurl_bare_peer {
  public:
    libcurl_bare_peer(const QString& url, const QString& user_agent, const QString& cookie,
                      const QString& body, const QByteArray& expected, const QString& ca_bundle)
        : url_(url.toLocal8Bit()), body_(body.toLocal8Bit()), ca_(ca_bundle.toLocal8Bit()),
          agent_line_(("User-Agent: " + user_agent).toLocal8Bit()),
          cookie_line_(("Cookie: " + cookie).toLocal8Bit()), expected_(expected)
    {
    }

    // One run; whether every answer was the expected one.
    bool run()
    {
        const auto gather = +[](char* data, size_t size, size_t count, void* into) -> size_t {
            static_cast<QByteArray*>(into)->append(data, qsizetype(size * count));
            return size * count;
        };
        CURL* handle = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, agent_line_.constData());
        headers = curl_slist_append(headers, cookie_line_.constData());
        curl_easy_setopt(handle, CURLOPT_URL, url_.constData());
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "deflate, gzip");
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body_.constData());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, long(body_.size()));
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, gather);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received_);
        if (!ca_.isEmpty()) {
            curl_easy_setopt(handle, CURLOPT_CAINFO, ca_.constData());
            curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
        }
        bool failed = false;
        for (int i = 0; i < requests_per_run && !failed; ++i) {
            received_.clear();
            long status = 0;
            failed = curl_easy_perform(handle) != CURLE_OK ||
                     curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
                     status != 200 || received_ != expected_;
        }
        curl_easy_cleanup(handle);
        curl_slist_free_all(headers);
        return !failed;
    }

  private:
    QByteArray url_, body_, ca_, agent_line_, cookie_line_, expected_, received_;
};

inline void run_libcurl_bare(benchmark::State& state, const QString& url, const QString& user_agent,
                             const QString& cookie, const QString& body, const QByteArray& expected,
                             const QString& ca_bundle = {})
{
    libcurl_bare_peer peer(url, user_agent, cookie, body, expected, ca_bundle);
    for (auto _ : state) {
        if (!peer.run()) {
            state.SkipWithError("libcurl bare: unexpected answer");
            return;
        }
    }
}

// Runs of the program and of its peer in pairs, one right after the other
// (which of the two goes first alternates), and the ratio of their times
// (real, or the CPU time of the thread) taken in each pair: the machine's
// drift over seconds falls on both runs of a pair alike, which the medians
// of separate repetitions do not cancel. What is judged is the median of the
// pairs' ratios.
inline constexpr int paired_runs = 101;

// The pairs of a judgement are taken in this many fresh processes of the
// benchmark, paired_runs in each, and pooled. What a process happens to get
// for its whole life (where its threads and the listener's land, its heap,
// its addresses) favours one side or the other: on all cores of the machine
// here, the medians of single processes' 501 pairs read 1.020 to 1.042 for
// one and the same build.
inline constexpr int pair_processes = 5;

// The pairs' ratios, sorted; none when a run failed.
struct paired_figures {
    std::vector<double> ratios;

    bool failed() const { return ratios.empty(); }
    double at(double quantile) const { return ratios[size_t(double(ratios.size()) * quantile)]; }
};

inline paired_figures figures_of(std::vector<double> ratios)
{
    std::sort(ratios.begin(), ratios.end());
    return {std::move(ratios)};
}

// What a pair's runs are timed by: the real time, or the CPU time of the
// thread that makes them.
enum class pair_clock { real, thread_cpu };

inline double clock_ms(pair_clock clock)
{
    timespec now{};
    clock_gettime(clock == pair_clock::real ? CLOCK_MONOTONIC : CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// `ours` and `theirs` make one run each and tell whether it went right.
template <typename Ours, typename Theirs>
paired_figures run_in_pairs(Ours&& ours, Theirs&& theirs, pair_clock clock = pair_clock::real,
                            int pairs = paired_runs)
{
    std::vector<double> ratios;
    const auto timed = [clock](auto& run, double& ms) {
        const double start = clock_ms(clock);
        const bool ok = run();
        ms = clock_ms(clock) - start;
        return ok;
    };
    for (int i = 0; i < pairs; ++i) {
        double our_ms = 0, their_ms = 0;
        const bool ok = i % 2 ? timed(theirs, their_ms) && timed(ours, our_ms)
                              : timed(ours, our_ms) && timed(theirs, their_ms);
        if (!ok || their_ms <= 0)
            return {};
        ratios.push_back(our_ms / their_ms);
    }
    return figures_of(std::move(ratios));
}

inline constexpr char pairs_option[] = "--take-pairs-of=";

// In a process started by pairs_in_fresh_processes: the judgement whose
// pairs it is to take; else empty.
inline std::string pairs_wanted(int argc, char** argv)
{
    const std::string option = pairs_option;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind(option, 0) == 0)
            return argument.substr(option.size());
    }
    return {};
}

// In that process: its pairs' ratios for the starter, one to a line; its
// exit code.
inline int hand_over_pairs(const paired_figures& figures)
{
    if (figures.failed())
        return 1;
    for (double ratio : figures.ratios)
        std::printf("%.9g\n", ratio);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// The judgement `name`'s pairs from pair_processes fresh processes of this
// benchmark (each under the same cores), pooled. Any process failing fails
// them all.
inline paired_figures pairs_in_fresh_processes(const std::string& name)
{
    std::vector<double> ratios;
    const std::string option = pairs_option + name;
    char* const argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(option.c_str()),
                          nullptr};
    for (int i = 0; i < pair_processes; ++i) {
        int out[2];
        if (pipe(out) != 0)
            return {};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        pid_t child = 0;
        const bool started = posix_spawn(&child, argv[0], &actions, nullptr, argv, environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        std::string text;
        char buffer[4096];
        for (ssize_t got; started && (got = read(out[0], buffer, sizeof buffer)) != 0;) {
            if (got > 0)
                text.append(buffer, size_t(got));
            else if (errno != EINTR)
                break;
        }
        close(out[0]);
        int status = 0;
        if (!started || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            return {};
        for (const char* line = text.c_str(); *line;) {
            char* end = nullptr;
            const double ratio = std::strtod(line, &end);
            if (end == line)
                break;
            ratios.push_back(ratio);
            line = end;
        }
    }
    return figures_of(std::move(ratios));
}

// Prints the finding; a failed run is a miss.
inline bool judge_pairs(const char* what, const paired_figures& figures, double goal,
                        const char* measure = "real time")
{
    if (figures.failed()) {
        std::printf("%s: a run failed, MISSED\n", what);
        return false;
    }
    const double median = figures.at(0.5);
    const bool met = median <= goal;
    std::printf("%s, median of %d paired runs in %d fresh processes: %.4f %s (quartiles %.4f and "
                "%.4f; goal at most %.2f) %s\n",
                what, int(figures.ratios.size()), pair_processes, median, measure, figures.at(0.25),
                figures.at(0.75), goal, met ? "met" : "MISSED");
    return met;
}

// One curl process per iteration, its answers to /dev/null: the figure
// includes starting the process, shown beside the fair peer.
inline void run_curl_tool(benchmark::State& state, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t child = 0;
        int status = 0;
        if (posix_spawnp(&child, "curl", &actions, nullptr, argv.data(), environ) != 0 ||
            waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl tool failed");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}

// Keeps the median real and CPU time per iteration of each benchmark (or of
// each run, without repetitions) so that their ratios can be shown at the end.
class goal_reporter : public benchmark::ConsoleReporter {
  public:
    struct times {
        double real = 0;
        double cpu = 0;
    };

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median && run.run_type != Run::RT_Iteration)
                continue;
            const std::string& args = run.run_name.args;
            const std::string name = run.run_name.function_name + (args.empty() ? "" : "/" + args);
            if (!median && medians_.count(name))
                continue;
            if (median)
                medians_[name] = true;
            // Per iteration, in the benchmark's unit: every pair shown shares one.
            per_iteration[name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The ratio of `part`'s time to `whole`'s (real or CPU), printed; the
    // goals are judged on runs taken in pairs.
    void show(const char* what, const std::string& part, const std::string& whole,
              bool cpu = false) const
    {
        const auto p = per_iteration.find(part);
        const auto w = per_iteration.find(whole);
        if (p != per_iteration.end() && w != per_iteration.end())
            std::printf("%s: %.4f %s time (not judged)\n", what,
                        cpu ? p->second.cpu / w->second.cpu : p->second.real / w->second.real,
                        cpu ? "CPU" : "real");
    }

    std::map<std::string, times> per_iteration;

  private:
    std::map<std::string, bool> medians_;
};
