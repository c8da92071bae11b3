// Support-core kernels: fixed-point math and bit-field reads, ns per element.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "util/bit_field.h"
#include "util/cpu.h"
#include "util/fixed_math.h"

namespace {

// The fixed seed gives each kernel the same inputs: rng() % 20000 - 10000 lies in [-10000, 9999].
std::vector<int16_t> random_q10(size_t n) {
    std::mt19937 rng(1);
    std::vector<int16_t> v(n);
    for (auto &x : v) x = static_cast<int16_t>(static_cast<int32_t>(rng() % 20000) - 10000);
    return v;
}

// Fn is any kernel taking a count, an input array and an output array; all four registrations
// share these 1024 inputs.
template <void (*Fn)(int32_t, const int16_t *, int16_t *)>
void BM_Elementwise(benchmark::State &state) {
    const auto in = random_q10(1024);
    std::vector<int16_t> out(in.size());
    for (auto _ : state) {
        Fn(static_cast<int32_t>(in.size()), in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        // ClobberMemory makes the compiler treat the output writes as observed, so the kernel call
        // cannot be dropped or hoisted out of the loop.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

void BM_Log10(benchmark::State &state) {
    std::mt19937_64 rng(2);
    std::vector<int64_t> xs(1024);
    // Shifting by 1..63 bits spreads inputs across all bit lengths instead of mostly near 2^63;
    // e.g. a shift of 60 leaves at most 3 bits (value below 8), and every value is non-negative.
    for (auto &x : xs) x = static_cast<int64_t>(rng() >> (1 + rng() % 63));
    for (auto _ : state) {
        int sum = 0;
        for (int64_t x : xs) sum += nq_log10(x);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(xs.size()));
}

void BM_BitFieldRead(benchmark::State &state) {
    // Bit width per element, taken from the registered arguments 1, 5, 17 and 31.
    const int32_t b = static_cast<int32_t>(state.range(0));
    const uint64_t n = 1 << 16;
    // The buffer is zeroed before the writes and sized by nq_bit_field_size_uint32 for n = 65536
    // fields of b bits.
    std::vector<nq_bit_field_t> a(nq_bit_field_size_uint32(n, b), 0);
    std::mt19937 rng(3);
    // The mask keeps each value within b bits; for b = 31 it is 0x7FFFFFFF, so 1u << b never
    // shifts by 32.
    for (uint64_t i = 0; i < n; ++i) nq_bit_field_write(a.data(), i, b, rng() & ((1u << b) - 1));
    for (auto _ : state) {
        uint32_t sum = 0;
        for (uint64_t i = 0; i < n; ++i) sum += nq_bit_field_read(a.data(), i, b);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

}  // namespace

BENCHMARK(BM_Elementwise<nq_sigmoid_scalar>)->Name("sigmoid_scalar/1024");
BENCHMARK(BM_Elementwise<nq_sigmoid>)->Name("sigmoid/1024");
BENCHMARK(BM_Elementwise<nq_tanh_scalar>)->Name("tanh_scalar/1024");
BENCHMARK(BM_Elementwise<nq_tanh>)->Name("tanh/1024");
BENCHMARK(BM_Log10);
// Widths 1, 5, 17 and 31 give separate results per width.
BENCHMARK(BM_BitFieldRead)->Arg(1)->Arg(5)->Arg(17)->Arg(31);
