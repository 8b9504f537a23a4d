// What the scan benchmarks measure alike: a step's time from the scan's own timing lines, the last
// step's count, and the peak memory of one run in a child process.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "records/sinks.h"

namespace bcx::bench {

// A line of /proc/self/status ("VmRSS", "VmHWM") in MB.
inline double status_mb(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key + ":")) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
    return 0;
}

// Seconds of one "bcx timing: <step> <elapsed>, ..." line ("12.25ms", "1.5s", "980ns", "3.2µs").
inline double step_seconds(const std::string& lines, const std::string& step) {
    const std::string key = "bcx timing: " + step + " ";
    const size_t at = lines.find(key);
    if (at == std::string::npos) return 0;
    const char* text = lines.c_str() + at + key.size();
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (std::strncmp(end, "ms", 2) == 0) return value / 1e3;
    if (std::strncmp(end, "ns", 2) == 0) return value / 1e9;
    if (std::strncmp(end, "s", 1) == 0) return value;
    return value / 1e6;  // microseconds
}

struct LastStep final : ProgressSink {
    uint64_t step_scanned = 0;
    void report(ProgressUpdate u) override { step_scanned = u.step_scanned; }
};

inline uint64_t current_rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

struct ChildMemory {
    uint64_t peak_bytes = 0;      // the child's peak resident set
    uint64_t baseline_bytes = 0;  // what it started with (this process at the fork)
};

// `run` (true: it worked) alone in a child process, so that the peak resident set is its own;
// nothing when the child could not start or `run` failed.
template <class Run>
std::optional<ChildMemory> child_peak_memory(Run run) {
    std::fflush(nullptr);
    const uint64_t baseline = current_rss_bytes();
    const pid_t child = fork();
    if (child < 0) return std::nullopt;
    if (child == 0) _exit(run() ? 0 : 1);
    int status = 0;
    struct rusage usage {};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return ChildMemory{static_cast<uint64_t>(usage.ru_maxrss) * 1024, baseline};
}

}  // namespace bcx::bench
