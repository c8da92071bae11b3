/*
 * Checks nq_fft_compute against a plain double-precision DFT, on random 16-bit-range input and on
 * exact inputs whose outputs are known. The output is 2 * NQ_FFT_NUM_BINS floats with real and
 * imaginary parts interleaved per bin. Bins 0 and 256 come out as DFT / 512 and every other bin as
 * DFT / 256, so the tests multiply back by that divisor before comparing. The sine table is also
 * checked entry by entry against its formula.
 */
#include "acoustic/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "front_end_test_util.h"
#include "util/owned.h"

namespace {

using nq_test::seven_decimals;

using FftPtr = nq::Owned<nq_fft_t, &nq_fft_delete>;

// The EXPECTs let a failed init report and continue, in which case the returned owner holds null.
FftPtr make_fft() {
    nq_memory_t memory = 0;
    EXPECT_EQ(nq_memory_init(&memory), NQ_STATUS_SUCCESS);
    nq_fft_t *fft = nullptr;
    EXPECT_EQ(nq_fft_init(memory, &fft), NQ_STATUS_SUCCESS);
    return FftPtr(fft);
}

std::vector<float> transform(nq_fft_t *fft, const std::vector<float> &x) {
    // Prefilled with NAN so any slot that compute leaves unwritten fails every comparison.
    std::vector<float> out(2 * NQ_FFT_NUM_BINS, NAN);
    EXPECT_EQ(nq_fft_compute(fft, x.data(), out.data()), NQ_STATUS_SUCCESS);
    return out;
}

// The plain DFT in double precision.
std::vector<std::complex<double>> dft(const std::vector<float> &x) {
    std::vector<std::complex<double>> d(NQ_FFT_NUM_BINS);
    for (int k = 0; k < NQ_FFT_NUM_BINS; ++k) {
        std::complex<double> sum = 0;
        for (int n = 0; n < NQ_FFT_SIZE; ++n) {
            const double angle =
                -2.0 * M_PI * static_cast<double>((static_cast<long>(n) * k) % NQ_FFT_SIZE) / NQ_FFT_SIZE;
            sum += static_cast<double>(x[n]) * std::complex<double>(std::cos(angle), std::sin(angle));
        }
        d[k] = sum;
    }
    return d;
}

TEST(Fft, SineTableMatchesItsFormula) {
    // 384 entries cover three quarters of a 512-step period, and each must equal the 7-decimal
    // rounding of its sine.
    for (int k = 0; k < 384; ++k) {
        EXPECT_EQ(nq_fft_sine[k], seven_decimals(std::sin(2.0 * M_PI * k / 512.0))) << k;
    }
    EXPECT_EQ(nq_fft_sine[128], 1.0f);
    EXPECT_EQ(nq_fft_sine[256], 0.0f);
    // sin(pi) in double is a tiny positive value that rounds to "0.0000000", so the table must
    // hold +0 and not -0.
    EXPECT_FALSE(std::signbit(nq_fft_sine[256]));
}

TEST(Fft, MatchesDoubleDftOnRandomInput) {
    auto fft = make_fft();
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> dist(-32768.0f, 32767.0f);
    for (int trial = 0; trial < 4; ++trial) {
        std::vector<float> x(NQ_FFT_SIZE);
        for (auto &v : x) v = dist(rng);
        const auto out = transform(fft.get(), x);
        const auto d = dft(x);
        double energy = 0;
        for (float v : x) energy += static_cast<double>(v) * v;
        // Single-precision error grows with the signal's norm and log2(512) stages.
        const double tolerance = 1e-5 * std::sqrt(energy);
        for (int k = 0; k < NQ_FFT_NUM_BINS; ++k) {
            // Undoes the output scaling so each bin compares directly with the unscaled DFT.
            const double divisor = (k == 0 || k == 256) ? 512.0 : 256.0;
            EXPECT_NEAR(out[2 * k] * divisor, d[k].real(), tolerance) << "bin " << k;
            EXPECT_NEAR(out[2 * k + 1] * divisor, d[k].imag(), tolerance) << "bin " << k;
        }
    }
}

// End bins carry half the scale of the others, and their imaginary parts are
// exactly zero; exact inputs give exact outputs here.
TEST(Fft, EndBinsAndToneScaling) {
    auto fft = make_fft();
    std::vector<float> ones(NQ_FFT_SIZE, 1.0f);
    auto out = transform(fft.get(), ones);
    EXPECT_EQ(out[0], 1.0f);  // 512 / 512
    EXPECT_EQ(out[1], 0.0f);
    // out[512] and out[513] are bin 256; for all-ones input that bin sums alternating +1 and -1 to
    // exactly 0.
    EXPECT_EQ(out[512], 0.0f);
    EXPECT_EQ(out[513], 0.0f);

    std::vector<float> alternating(NQ_FFT_SIZE);
    for (int n = 0; n < NQ_FFT_SIZE; ++n) alternating[n] = (n % 2 == 0) ? 3.0f : -1.0f;
    out = transform(fft.get(), alternating);
    EXPECT_EQ(out[0], 1.0f);    // (256*3 - 256) / 512
    EXPECT_EQ(out[512], 2.0f);  // (256*3 + 256) / 512
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[513], 0.0f);

    // A cosine at bin 64 has DFT 256 there, read as 256/256 = 1.
    std::vector<float> tone(NQ_FFT_SIZE);
    // Only bins 0..256 are returned, so the mirror image of this tone at bin 448 never appears,
    // and every bin but 64 must be near zero.
    for (int n = 0; n < NQ_FFT_SIZE; ++n) tone[n] = static_cast<float>(std::cos(2.0 * M_PI * 64 * n / 512.0));
    out = transform(fft.get(), tone);
    EXPECT_NEAR(out[128], 1.0f, 1e-5f);
    EXPECT_NEAR(out[129], 0.0f, 1e-5f);
    for (int k = 0; k < NQ_FFT_NUM_BINS; ++k) {
        if (k == 64) continue;
        EXPECT_NEAR(std::hypot(out[2 * k], out[2 * k + 1]), 0.0f, 1e-5f) << k;
    }
}

// Deleting null must return quietly.
TEST(Fft, DeleteAcceptsNull) { nq_fft_delete(nullptr); }

}  // namespace
