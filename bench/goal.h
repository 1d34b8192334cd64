#pragma once

#include <benchmark/benchmark.h>

// Any goal missed, or a benchmark that could not measure: exit code 1.
inline bool goal_missed = false;

inline void miss(benchmark::State& state, const char* why)
{
    goal_missed = true;
    state.SkipWithError(why);
}

// Runs the benchmarks the command line names; gives the exit code.
inline int run_judged_benchmarks(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return goal_missed ? 1 : 0;
}
