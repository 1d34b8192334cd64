#pragma once

// What several benchmarks measure alike: the process's memory and the
// percentiles of their samples.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace vex_bench {

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when missing.
inline long status_kb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

// Sets the peak (VmHWM) back to what is resident now.
inline bool reset_peak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return bool(clear);
}

inline double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

} // namespace vex_bench
