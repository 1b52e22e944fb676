// The first call of a process, measured in fresh ones: a suite runs itself again with
// --first-call, where it makes that one call and prints its milliseconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvine::bench {

// In main, before anything else: when this run is one of the fresh ones, makes the call, prints
// its milliseconds and answers true.
template <typename Call>
bool run_first_call(int argc, char** argv, Call call)
{
    if (argc != 2 || std::string(argv[1]) != "--first-call")
        return false;
    const auto start = std::chrono::steady_clock::now();
    call();
    std::printf("%.3f\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return true;
}

// The median over five fresh runs of this program; none when one failed.
inline std::optional<double> median_first_call_ms()
{
    const std::string command = "'" + std::filesystem::read_symlink("/proc/self/exe").string() + "' --first-call";
    std::vector<double> runs;
    for (int run = 0; run < 5; ++run) {
        FILE* child = ::popen(command.c_str(), "r");
        double ms = 0;
        const bool read = child && std::fscanf(child, "%lf", &ms) == 1;
        if (child && ::pclose(child) != 0)
            return std::nullopt;
        if (!read)
            return std::nullopt;
        runs.push_back(ms);
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

} // namespace talvine::bench
