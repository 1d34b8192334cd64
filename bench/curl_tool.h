#pragma once

#include <QString>

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

// The program's order query as the curl tool sends it; `options` go before
// the request's own.
inline std::vector<std::string> curl_tool_query(const std::vector<std::string>& options,
                                                const QString& user_agent, const QString& cookie,
                                                const QString& body, const QString& url)
{
    std::vector<std::string> arguments = {"curl", "-s", "-o", "/dev/null"};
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
                                              body.toStdString(),
                                              url.toStdString()};
    arguments.insert(arguments.end(), request.begin(), request.end());
    return arguments;
}

// One curl process per iteration, as a person or script would make the request.
inline void run_curl_tool(benchmark::State& state, const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t child = 0;
        int status = 0;
        if (posix_spawnp(&child, "curl", nullptr, nullptr, argv.data(), environ) != 0 ||
            waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl tool failed");
            break;
        }
    }
}
