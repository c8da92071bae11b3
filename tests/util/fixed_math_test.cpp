/*
 * Tests the fixed-point log10, exp, sigmoid and tanh routines and their lookup tables against
 * double-precision formulas, hand-picked values and domain edges. The two helpers run the
 * array-based sigmoid and tanh on a vector and return a fresh output. Later tests check that
 * in-place calls match separate buffers, that non-positive counts write nothing, and that the AVX2
 * and scalar paths agree bit for bit; that last test is skipped when the CPU reports a level below
 * AVX2.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "util/cpu.h"
#include "util/fixed_math.h"
#include "util/fixed_math_tables.h"

using namespace nq::tables;

namespace {

// Rounds to the nearest integer, halves away from zero.
int64_t round_half_away(double x) { return static_cast<int64_t>(x < 0 ? -std::floor(-x + 0.5) : std::floor(x + 0.5)); }

// Takes the input by value so callers can pass a brace list; the output is sized to match and the
// count is passed as int32.
std::vector<int16_t> sigmoid_of(std::vector<int16_t> in) {
    std::vector<int16_t> out(in.size());
    nq_sigmoid(static_cast<int32_t>(in.size()), in.data(), out.data());
    return out;
}

std::vector<int16_t> tanh_of(std::vector<int16_t> in) {
    std::vector<int16_t> out(in.size());
    nq_tanh(static_cast<int32_t>(in.size()), in.data(), out.data());
    return out;
}

}  // namespace

TEST(FixedMathTables, EveryEntryMatchesItsFormula) {
    for (int i = 0; i <= 512; ++i)
        ASSERT_EQ(kLog10[i], round_half_away(1024.0 * std::log10((i + 512) / 2048.0))) << "log10 " << i;
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(kExpFine[i], round_half_away(2147483647.0 * std::exp(-i / 1024.0))) << "fine " << i;
        // Each coarse step equals 128 fine steps, so the last coarse entry is the exponent -127 *
        // 128 / 1024.
        ASSERT_EQ(kExpCoarse[i], round_half_away(2147483647.0 * std::exp(-128.0 * i / 1024.0))) << "coarse " << i;
    }
    for (int i = 0; i <= 256; ++i) {
        // Indices 0 to 127 hold v = 0 to 7.9375 in steps of 1/16, and indices 128 to 256 hold v =
        // -8 up to 0, so entries 0 and 256 both give 32767 / 2 = 16383.5, rounded to 16384.
        const double v = i < 128 ? i / 16.0 : (i - 256) / 16.0;
        ASSERT_EQ(kSigmoid[i], round_half_away(32767.0 / (1.0 + std::exp(-v)))) << "sigmoid " << i;
    }
    EXPECT_EQ(kLog10[0], -617);
    EXPECT_EQ(kLog10[512], -308);
    EXPECT_EQ(kExpFine[0], 2147483647);
    EXPECT_EQ(kExpFine[127], 1896999301);
    EXPECT_EQ(kExpCoarse[0], 2147483647);
    EXPECT_EQ(kExpCoarse[127], 274);
    EXPECT_EQ(kSigmoid[0], 16384);
    EXPECT_EQ(kSigmoid[256], 16384);
    EXPECT_EQ(kSigmoid[127], 32755);
    EXPECT_EQ(kSigmoid[128], 11);
}

TEST(FixedLog10, KnownValuesAndDomainEdges) {
    const struct {
        int64_t x;
        int expected;
    } cases[] = {
        {0, -32768},
        {1, -19405},  // the octave step is 308, not 308.25
        {int64_t{1} << 62, -309},
        {INT64_MAX, 0},
        {int64_t{1} << 61, -617},  // a quarter of the top: the first table entry
        {-1, -32768},              // outside the domain: treated as the smallest value
        {INT64_MIN, -32768},
    };
    // Zero and negative inputs give -32768. Below 2^61 each octave subtracts exactly 308: for x =
    // 1, -617 - 61 * 308 = -19405.
    for (const auto &c : cases) EXPECT_EQ(nq_log10(c.x), c.expected) << c.x;
}

TEST(FixedLog10, TracksTheTrueLogarithmOverEveryOctave) {
    std::mt19937_64 rng(7);
    for (int shift = 0; shift < 63; ++shift) {
        for (int k = 0; k < 50; ++k) {
            // The shifted 63-bit value is ORed with 1 so x is never zero and stays inside the
            // domain.
            const int64_t x = static_cast<int64_t>((rng() >> 1) >> shift) | 1;
            const double exact = 1024.0 * std::log10(static_cast<double>(x) / 9223372036854775808.0);
            // Each octave below the top adds a quarter unit of error, plus table rounding.
            const int octaves = 63 - (64 - __builtin_clzll(static_cast<uint64_t>(x)));
            EXPECT_NEAR(nq_log10(x), exact, 2.0 + 0.25 * (octaves + 1)) << x;
        }
    }
}

TEST(FixedExp, KnownValuesAndDomainEdges) {
    const struct {
        int16_t x;
        int32_t expected;
    } cases[] = {
        {0, 2147483646},     {-1024, 790015084}, {-16383, 242},
        {-16384, 242},       {-32768, 242},      {1, 2147483646},  // positive input behaves as 0
        {32767, 2147483646},
    };
    // Zero and positive inputs give 2147483646, and inputs at or below -16383 settle at 242.
    for (const auto &c : cases) EXPECT_EQ(nq_exp(c.x), c.expected) << c.x;
    // Monotone non-increasing over the whole domain.
    int32_t previous = nq_exp(0);
    // Walks every negative int16 once, so any step that rises is caught.
    for (int x = -1; x >= -32768; --x) {
        const int32_t v = nq_exp(static_cast<int16_t>(x));
        ASSERT_LE(v, previous) << x;
        previous = v;
    }
}

TEST(FixedSigmoidTanh, KnownValuesAndSaturation) {
    // Sigmoid saturates at 32755 from 8128 upward and at 11 from -8192 downward.
    EXPECT_EQ(sigmoid_of({0, -1, 1024, -1024, 8128, -8192, 8129, 32767, -8193, -32768}),
              (std::vector<int16_t>{16384, 16376, 23955, 8812, 32755, 11, 32755, 32755, 11, 11}));
    // Tanh is not exactly odd: 1024 gives 24954 but -1024 gives -24956, and the two limits are
    // 32742 and -32746.
    EXPECT_EQ(tanh_of({0, 1024, -1024, 4064, 4065, 32767, -4096, -4097, -32768}),
              (std::vector<int16_t>{0, 24954, -24956, 32742, 32742, 32742, -32746, -32746, -32746}));
}

TEST(FixedSigmoidTanh, InPlaceEqualsSeparateArrays) {
    std::vector<int16_t> in(1000);
    std::mt19937 rng(3);
    for (auto &v : in) v = static_cast<int16_t>(rng());
    for (auto fn : {nq_sigmoid, nq_tanh}) {
        std::vector<int16_t> out(in.size()), inplace = in;
        fn(static_cast<int32_t>(in.size()), in.data(), out.data());
        // Aliasing output onto input must give the same result as writing to a separate array.
        fn(static_cast<int32_t>(inplace.size()), inplace.data(), inplace.data());
        EXPECT_EQ(out, inplace);
    }
}

TEST(FixedSigmoidTanh, NonPositiveCountWritesNothing) {
    // The -7 sentinel shows whether either call wrote to out.
    int16_t in[1] = {100}, out[1] = {-7};
    nq_sigmoid(0, in, out);
    nq_tanh(-5, in, out);
    EXPECT_EQ(out[0], -7);
}

TEST(FixedSigmoidTanh, VectorPathEqualsScalarBitForBit) {
    if (nq_cpu_detected_level() < NQ_CPU_AVX2) GTEST_SKIP() << "no AVX2 on this CPU";
    // Every int16 value once (the clamp edges included), then random lengths
    // that leave a scalar tail.
    std::vector<int16_t> all;
    // Covers all 65536 int16 values, including both clamp edges.
    for (int v = -32768; v <= 32767; ++v) all.push_back(static_cast<int16_t>(v));
    std::mt19937 rng(11);
    std::vector<std::vector<int16_t>> inputs = {all};
    for (int k = 0; k < 50; ++k) {
        // Lengths from 0 to 69 leave remainders that do not fill a whole vector; values lie in
        // [-10000, 9999].
        std::vector<int16_t> in(rng() % 70);
        for (auto &v : in) v = static_cast<int16_t>(static_cast<int32_t>(rng() % 20000) - 10000);
        inputs.push_back(in);
    }
    for (const auto &in : inputs) {
        const auto n = static_cast<int32_t>(in.size());
        std::vector<int16_t> a(in.size()), b(in.size()), c(in.size()), d(in.size());
        nq_sigmoid_scalar(n, in.data(), a.data());
        nq_sigmoid_avx2(n, in.data(), b.data());
        nq_tanh_scalar(n, in.data(), c.data());
        nq_tanh_avx2(n, in.data(), d.data());
        ASSERT_EQ(a, b);
        ASSERT_EQ(c, d);
    }
}
