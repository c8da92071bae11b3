// The process's memory as Linux reports it, for benchmarks that state what an
// operation costs in memory beside its time.
#ifndef NQ_BENCH_PEAK_MEMORY_H
#define NQ_BENCH_PEAK_MEMORY_H

#include <malloc.h>

#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

namespace nq_bench {

// A line of /proc/self/status ("VmRSS:", "VmHWM:") in MB; 0 when absent.
inline double status_mb(const char *key) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = key;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
    }
    return 0.0;
}

// Peak resident memory of the process since the last reset, in MB.
struct PeakMemory {
    PeakMemory() {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    double mb() const { return status_mb("VmHWM:"); }
};

inline double resident_mb() { return status_mb("VmRSS:"); }

// Gives the pages that freed blocks hold back to the system (outside the
// clock), so that the next iteration touches fresh pages as a tool run once
// in a new process does; benchmarks without it reuse the last iteration's.
inline void fresh_heap(benchmark::State &state) {
    state.PauseTiming();
    malloc_trim(0);
    state.ResumeTiming();
}

}  // namespace nq_bench

#endif
