// Fully connected step: GMAC/s of the AVX2 and scalar paths, and the
// machine's int8 x int16 multiply-add ceiling to compare them with.
//
// The ceiling is measured, not looked up: BM_MaddCeiling issues nothing but
// independent vpmaddwd instructions (16 products each), so its rate is
// vpmaddwd throughput x clock x 16. BM_Clock runs a chain of dependent
// one-cycle adds, whose rate is the core clock; their ratio is the vpmaddwd
// throughput per cycle.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <random>
#include <vector>

#include "acoustic/fc.h"
#include "util/cpu.h"

namespace {

using Kernel = void (*)(const nq_fc_t *, const int16_t *, int16_t *);

void run_fc(benchmark::State &state, Kernel kernel) {
    if (kernel == nq_fc_process_avx2 && !nq_cpu_has_avx2()) {
        state.SkipWithError("no AVX2 on this CPU");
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
    for (auto _ : state) {
        kernel(fc, x.data(), y.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    const double macs = double(inputs) * outputs * double(state.iterations());
    state.counters["GMAC/s"] = benchmark::Counter(macs / 1e9, benchmark::Counter::kIsRate);
    nq_fc_delete(fc);
    nq_fc_param_delete(param);
}

void BM_FcAvx2(benchmark::State &state) { run_fc(state, nq_fc_process_avx2); }
void BM_FcScalar(benchmark::State &state) { run_fc(state, nq_fc_process_scalar); }
void BM_FcDispatched(benchmark::State &state) { run_fc(state, nq_fc_process); }
BENCHMARK(BM_FcAvx2)->ArgNames({"out", "in"})->Args({768, 336})->Args({768, 512});
BENCHMARK(BM_FcScalar)->ArgNames({"out", "in"})->Args({768, 336})->Args({768, 512});
BENCHMARK(BM_FcDispatched)->ArgNames({"out", "in"})->Args({768, 336})->Args({768, 512});

constexpr int kChains = 12;  // > latency x throughput, so the port, not the chain, limits
constexpr int64_t kRounds = 1 << 16;

__attribute__((target("avx2"))) __m256i madd_only(__m256i seed, __m256i factor) {
    __m256i a[kChains];
    for (int c = 0; c < kChains; ++c) a[c] = _mm256_add_epi16(seed, _mm256_set1_epi16(static_cast<int16_t>(c)));
    for (int64_t r = 0; r < kRounds; ++r) {
        for (int c = 0; c < kChains; ++c) a[c] = _mm256_madd_epi16(a[c], factor);
    }
    __m256i sum = a[0];
    for (int c = 1; c < kChains; ++c) sum = _mm256_xor_si256(sum, a[c]);
    return sum;
}

void BM_MaddCeiling(benchmark::State &state) {
    if (!nq_cpu_has_avx2()) {
        state.SkipWithError("no AVX2 on this CPU");
        return;
    }
    alignas(32) int16_t seed_values[16], factor_values[16];
    for (int i = 0; i < 16; ++i) {
        seed_values[i] = static_cast<int16_t>(i + 1);
        factor_values[i] = 1;
    }
    benchmark::DoNotOptimize(seed_values);
    benchmark::DoNotOptimize(factor_values);
    for (auto _ : state) {
        [&]() __attribute__((target("avx2"))) {
            const __m256i seed = _mm256_load_si256(reinterpret_cast<const __m256i *>(seed_values));
            const __m256i factor = _mm256_load_si256(reinterpret_cast<const __m256i *>(factor_values));
            const __m256i r = madd_only(seed, factor);
            alignas(32) int16_t out[16];
            _mm256_store_si256(reinterpret_cast<__m256i *>(out), r);
            benchmark::DoNotOptimize(out);
        }();
    }
    const double macs = 16.0 * kChains * double(kRounds) * double(state.iterations());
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
    state.counters["GHz"] = benchmark::Counter(double(kAdds) * double(state.iterations()) / 1e9,
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Clock);

}  // namespace
