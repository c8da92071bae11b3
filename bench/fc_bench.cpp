// Fully connected step: GMAC/s of every path side by side, each also as a
// percentage of the machine's int8 x int16 multiply-add ceiling.
//
// The ceiling is measured, not looked up: a hand-written loop issues nothing
// but independent vpmaddwd instructions (16 products each), so its rate is
// vpmaddwd throughput x clock x 16. It is written in assembly because the
// compiler, given the same loop in intrinsics, spills and copies the chains
// and then measures itself. BM_Clock runs a chain of dependent one-cycle adds,
// whose rate is the core clock; the ratio of the two is the vpmaddwd
// throughput per cycle.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "acoustic/fc.h"
#include "util/cpu.h"

namespace {

// Twelve chains of dependent vpmaddwd (more than latency x throughput, so the
// ports, not the chains, set the pace), `rounds` times; 192 products a round.
void madd_rounds(long rounds) {
    asm volatile(
        "1:\n\t"
        "vpmaddwd %%ymm12, %%ymm0, %%ymm0\n\tvpmaddwd %%ymm12, %%ymm1, %%ymm1\n\t"
        "vpmaddwd %%ymm12, %%ymm2, %%ymm2\n\tvpmaddwd %%ymm12, %%ymm3, %%ymm3\n\t"
        "vpmaddwd %%ymm12, %%ymm4, %%ymm4\n\tvpmaddwd %%ymm12, %%ymm5, %%ymm5\n\t"
        "vpmaddwd %%ymm12, %%ymm6, %%ymm6\n\tvpmaddwd %%ymm12, %%ymm7, %%ymm7\n\t"
        "vpmaddwd %%ymm12, %%ymm8, %%ymm8\n\tvpmaddwd %%ymm12, %%ymm9, %%ymm9\n\t"
        "vpmaddwd %%ymm12, %%ymm10, %%ymm10\n\tvpmaddwd %%ymm12, %%ymm11, %%ymm11\n\t"
        "dec %0\n\t"
        "jnz 1b\n\t"
        "vzeroupper"
        : "+r"(rounds)
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
          "cc");
}

constexpr double kMacsPerRound = 12 * 16;
constexpr long kRounds = 1 << 16;

// The ceiling in MAC/s: the best of a few short runs, measured again before
// each benchmark so that it sees the same clock as the kernel it is compared
// with on a machine whose clock and load vary.
double ceiling_macs_per_second() {
    double best = 1e30;
    for (int t = 0; t < 20; ++t) {
        const auto start = std::chrono::steady_clock::now();
        madd_rounds(kRounds);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return kMacsPerRound * double(kRounds) / best;
}

using Kernel = void (*)(const nq_fc_t *, const int16_t *, int16_t *);

void run_fc(benchmark::State &state, Kernel kernel, bool supported) {
    if (!supported) {
        state.SkipWithError("this CPU cannot run the path");
        return;
    }
    const auto outputs = static_cast<int32_t>(state.range(0));
    const auto inputs = static_cast<int32_t>(state.range(1));
    nq_fc_param_t *param = nullptr;
    nq_fc_param_init(inputs, outputs, &param);
    std::mt19937 rng(1);
    for (int64_t k = 0; k < int64_t{inputs} * outputs; ++k) param->weights[k] = static_cast<int8_t>(rng());
    for (int32_t k = 0; k < outputs; ++k) param->bias[k] = static_cast<int8_t>(rng());
    nq_fc_t *fc = nullptr;
    nq_fc_init(0, param, false, &fc);
    std::vector<int16_t> x(inputs), y(outputs);
    for (auto &v : x) v = static_cast<int16_t>(static_cast<int>(rng() % 2049) - 1024);
    const double ceiling = nq_cpu_detected_level() >= NQ_CPU_AVX2 ? ceiling_macs_per_second() : 0;
    for (auto _ : state) {
        kernel(fc, x.data(), y.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    const double macs = double(inputs) * outputs * double(state.iterations());
    state.counters["GMAC/s"] = benchmark::Counter(macs / 1e9, benchmark::Counter::kIsRate);
    if (ceiling > 0) state.counters["%ceiling"] = benchmark::Counter(macs * 100 / ceiling, benchmark::Counter::kIsRate);
    nq_fc_delete(fc);
    nq_fc_param_delete(param);
}

void BM_FcScalar(benchmark::State &state) { run_fc(state, nq_fc_process_scalar, true); }
void BM_FcAvx2(benchmark::State &state) { run_fc(state, nq_fc_process_avx2, nq_cpu_detected_level() >= NQ_CPU_AVX2); }
void BM_FcAvxVnni(benchmark::State &state) {
    run_fc(state, nq_fc_process_avxvnni, nq_cpu_detected_level() >= NQ_CPU_AVXVNNI);
}
void BM_FcDispatched(benchmark::State &state) { run_fc(state, nq_fc_process, true); }
BENCHMARK(BM_FcScalar)->ArgNames({"out", "in"})->Args({768, 336})->Args({768, 512});
BENCHMARK(BM_FcAvx2)->ArgNames({"out", "in"})->Args({768, 336})->Args({768, 512});
BENCHMARK(BM_FcAvxVnni)->ArgNames({"out", "in"})->Args({768, 336})->Args({768, 512});
BENCHMARK(BM_FcDispatched)->ArgNames({"out", "in"})->Args({768, 336})->Args({768, 512});

void BM_MaddCeiling(benchmark::State &state) {
    if (nq_cpu_detected_level() < NQ_CPU_AVX2) {
        state.SkipWithError("no AVX2 on this CPU");
        return;
    }
    for (auto _ : state) madd_rounds(kRounds);
    const double macs = kMacsPerRound * double(kRounds) * double(state.iterations());
    state.counters["GMAC/s"] = benchmark::Counter(macs / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MaddCeiling);

void BM_Clock(benchmark::State &state) {
    constexpr int64_t kAdds = 1 << 20;
    for (auto _ : state) {
        uint64_t x = 0;
        for (int64_t i = 0; i < kAdds; i += 8) {
            // Eight dependent one-cycle adds per turn; the loop overhead runs beside them.
            asm volatile(
                "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                : "+r"(x));
        }
        benchmark::DoNotOptimize(x);
    }
    state.counters["GHz"] =
        benchmark::Counter(double(kAdds) * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Clock);

}  // namespace
