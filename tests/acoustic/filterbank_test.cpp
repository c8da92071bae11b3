/*
 * Tests the mel filterbank front end. Its constant tables (bin edges and per-band rise and fall
 * slopes) are recomputed from their formulas, and init is checked to refuse bad frame shifts. Each
 * compute call takes 256 new samples and builds a 512-sample frame from the previous 256 and
 * these, as the double-precision model below reproduces, then writes kBands int16 log energies.
 * Two pieces of state carry over between calls: the last sample, used for pre-emphasis, and the
 * STFT overlap. nq_filterbank_reset clears both, and nq_stft_reset clears only the overlap. The
 * normalize tests cover the rounding, saturation and null-table defaults of (feature - mean) *
 * scale >> 10.
 */
#include "acoustic/filterbank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "util/fixed_math.h"
#include "front_end_test_util.h"
#include "util/owned.h"

namespace {

using nq_test::seven_decimals;

constexpr int kBands = NQ_FILTERBANK_NUM_BANDS;
using FilterbankPtr = nq::Owned<nq_filterbank_t, &nq_filterbank_delete>;
using Frame = std::vector<int16_t>;

// Every test passes 256 new samples per compute call, matching this default shift.
FilterbankPtr make_filterbank(int32_t shift = 256) {
    nq_memory_t memory = 0;
    EXPECT_EQ(nq_memory_init(&memory), NQ_STATUS_SUCCESS);
    nq_filterbank_t *fb = nullptr;
    EXPECT_EQ(nq_filterbank_init(memory, shift, &fb), NQ_STATUS_SUCCESS);
    return FilterbankPtr(fb);
}

Frame compute(nq_filterbank_t *fb, const int16_t *pcm) {
    // Prefilled with 12345 so a band that compute leaves unwritten shows up as a mismatch.
    Frame features(kBands, 12345);
    EXPECT_EQ(nq_filterbank_compute(fb, pcm, features.data()), NQ_STATUS_SUCCESS);
    return features;
}

// Samples are taken at 16 kHz; the amplitude must not exceed 32767, or the int16 cast wraps.
std::vector<int16_t> tone(double hz, double amplitude, size_t count) {
    std::vector<int16_t> pcm(count);
    for (size_t n = 0; n < count; ++n) {
        pcm[n] =
            static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(n) / 16000.0)));
    }
    return pcm;
}

TEST(FilterbankTables, MelEdgesAndStepsMatchTheirFormulas) {
    // top is the mel value of 8000 Hz. The kBands + 2 edges are spaced evenly in mel across 41
    // steps, then mapped to bin round(257 * f / 8000), so edge 41 lands on bin 257.
    const double top = 2595.0 * std::log10(1.0 + 8000.0 / 700.0);
    for (int k = 0; k < kBands + 2; ++k) {
        const double f = 700.0 * (std::pow(10.0, k * top / 41.0 / 2595.0) - 1.0);
        EXPECT_EQ(nq_filterbank_mel_bin_edges[k], std::lround(257.0 * f / 8000.0)) << k;
    }
    for (int i = 0; i < kBands; ++i) {
        const int a = nq_filterbank_mel_bin_edges[i], b = nq_filterbank_mel_bin_edges[i + 1],
                  c = nq_filterbank_mel_bin_edges[i + 2];
        // Band i rises over bins a..b and falls over b..c; each slope is the reciprocal of its
        // width, rounded to 7 decimals.
        EXPECT_EQ(nq_filterbank_mel_rise[i], seven_decimals(1.0 / (b - a))) << i;
        EXPECT_EQ(nq_filterbank_mel_fall[i], seven_decimals(1.0 / (c - b))) << i;
    }
    // The decimal, not the float nearest to the fraction.
    EXPECT_EQ(nq_filterbank_mel_rise[23], 0.1666667f);  // bins 64..70
    EXPECT_NE(0.1666667f, static_cast<float>(1.0 / 6.0));
}

TEST(Filterbank, RefusesFrameShiftsOutside1To511) {
    for (int32_t shift : {0, -256, 512, 1024, INT_MIN, INT_MAX}) {
        // Preset to a non-null value so the test can see that a refused init writes nullptr.
        // Memory 0 is passed because the shift check must fail first.
        nq_filterbank_t *fb = reinterpret_cast<nq_filterbank_t *>(1);
        EXPECT_EQ(nq_filterbank_init(0, shift, &fb), NQ_STATUS_INVALID_ARGUMENT) << shift;
        EXPECT_EQ(fb, nullptr);
    }
    nq_filterbank_delete(nullptr);
}

TEST(Filterbank, SilenceGivesFloorAndKnownNormalisedValue) {
    auto fb = make_filterbank();
    const std::vector<int16_t> zeros(256, 0);
    // A second call on silence must give the same floor, so the carried overlap of zeros changes
    // nothing.
    for (int call = 0; call < 2; ++call) {
        Frame f = compute(fb.get(), zeros.data());
        for (int i = 0; i < kBands; ++i) EXPECT_EQ(f[i], -32768) << i;
        nq_filterbank_normalize(f.data(), nq_filterbank_engine_mean, nq_filterbank_engine_scale);
        // -32768 + 9080 = -23688, and -23688 * 728 = -17244864; that divided by 1024 is -16840.69,
        // which the shift floors to -16841.
        EXPECT_EQ(f[0], -16841);  // ((-32768 + 9080) * 728) >> 10
        for (int i = 0; i < kBands; ++i) EXPECT_GE(f[i], -18773) << i;
    }
}

// Independent double-precision model of one frame: pre-emphasis, symmetric
// Hann window, DFT, triangular mel weights; compared through the same log.
TEST(Filterbank, AgreesWithDoublePrecisionModel) {
    std::mt19937 rng(99);
    std::normal_distribution<double> noise(0.0, 3000.0);
    std::vector<int16_t> pcm(256 * 6);
    // Clamped so that a rare draw beyond about ten standard deviations still fits int16.
    for (auto &v : pcm) v = static_cast<int16_t>(std::clamp(std::lround(noise(rng)), -32768L, 32767L));
    auto fb = make_filterbank();
    for (size_t start = 0; start < pcm.size(); start += 256) {
        const Frame got = compute(fb.get(), pcm.data() + start);

        std::vector<double> frame(512);
        for (int n = 0; n < 512; ++n) {
            // The frame covers 256 samples before this call's block plus the block itself;
            // positions before the stream start read as 0, which is what a fresh filterbank holds.
            const long at = static_cast<long>(start) + 256 - 512 + n;
            const double x = at >= 0 ? pcm[at] : 0.0;
            // Pre-emphasis is x - 0.97 * previous, and before the first sample the previous value
            // is 0, matching a fresh previous_sample.
            const double prev = at >= 1 ? pcm[at - 1] : 0.0;
            // The symmetric Hann window mirrors the index after 255 and divides by 511, so samples
            // 0 and 511 both get weight 0.
            frame[n] = (x - 0.97 * prev) * (0.5 - 0.5 * std::cos(2.0 * M_PI * (n < 256 ? n : 511 - n) / 511.0));
        }
        std::vector<double> power(257);
        for (int k = 0; k <= 256; ++k) {
            std::complex<double> sum = 0;
            for (int n = 0; n < 512; ++n) sum += frame[n] * std::polar(1.0, -2.0 * M_PI * ((n * k) % 512) / 512.0);
            // Uses the same per-bin scaling as the FFT output, then squares the magnitude to get
            // power.
            power[k] = std::norm(sum / ((k == 0 || k == 256) ? 512.0 : 256.0));
        }
        for (int i = 0; i < kBands; ++i) {
            const int a = nq_filterbank_mel_bin_edges[i], b = nq_filterbank_mel_bin_edges[i + 1],
                      c = nq_filterbank_mel_bin_edges[i + 2];
            double s = 0;
            // Rising side: the weight is 0 at bin a and climbs toward 1 just before b.
            for (int j = a; j < b; ++j) s += power[j] * (j - a) / (b - a);
            // Falling side: the weight is 1 at b and falls toward 0, with bin c itself excluded.
            for (int j = b; j < c; ++j) s += power[j] * (1.0 - static_cast<double>(j - b) / (c - b));
            // Scales by 2^33 and caps at 9.2e18, just under INT64_MAX, so the cast to int64 stays
            // in range. A tolerance of 2 absorbs single-precision differences after the log.
            const auto energy = static_cast<int64_t>(std::min(s * 8589934592.0, 9.2e18));
            EXPECT_NEAR(got[i], nq_log10(energy), 2) << "frame at " << start << " band " << i;
        }
    }
}

TEST(Filterbank, PureToneAtAFilterPeakWinsThatBand) {
    for (int band : {8, 15, 20, 28, 34, 39}) {
        // Edge i + 1 is the peak of band i, and the tone sits at that bin's centre frequency; bin
        // 20, for example, would be 20 * 16000 / 512 = 625 Hz.
        const int peak_bin = nq_filterbank_mel_bin_edges[band + 1];
        const auto pcm = tone(peak_bin * 16000.0 / 512.0, 8000.0, 256 * 4);
        auto fb = make_filterbank();
        Frame f;
        // Only the last of four calls counts, because the first frame is still half zeros from the
        // empty overlap.
        for (size_t start = 0; start < pcm.size(); start += 256) f = compute(fb.get(), pcm.data() + start);
        const auto loudest = std::max_element(f.begin(), f.end()) - f.begin();
        EXPECT_EQ(loudest, band) << "peak bin " << peak_bin;
    }
}

// Pre-emphasis memory and the overlap carry over between calls; reset clears
// both, giving the same features as a fresh filterbank.
TEST(Filterbank, StateCarriesOverUntilReset) {
    const auto pcm = tone(1000.0, 5000.0, 512);
    auto fb = make_filterbank();
    const Frame first = compute(fb.get(), pcm.data());
    const Frame carried = compute(fb.get(), pcm.data() + 256);
    // pcm[511] is the last sample of the second call's block.
    EXPECT_EQ(fb->previous_sample, pcm[511]);

    nq_filterbank_reset(fb.get());
    EXPECT_EQ(fb->previous_sample, 0);
    const Frame after_reset = compute(fb.get(), pcm.data() + 256);
    // The carried result used the first block's overlap and last sample; after reset those are
    // zero, so the features must change and match a fresh filterbank.
    EXPECT_NE(carried, after_reset);
    EXPECT_EQ(after_reset, compute(make_filterbank().get(), pcm.data() + 256));

    nq_filterbank_reset(fb.get());
    // After a reset, the first block must reproduce the very first features exactly.
    EXPECT_EQ(compute(fb.get(), pcm.data()), first);
}

// Two filterbanks whose only difference is the pre-emphasis memory.
TEST(Filterbank, PreEmphasisUsesThePreviousCallsLastSample) {
    std::vector<int16_t> lead(256, 0);
    lead[255] = 30000;
    auto a = make_filterbank(), b = make_filterbank();
    compute(b.get(), lead.data());
    // Only the overlap is cleared here, so b keeps 30000 as its previous sample while a has 0; the
    // first new sample therefore gets -0.97 * 30000 in b alone.
    nq_stft_reset(b->stft);
    ASSERT_EQ(b->previous_sample, 30000);
    const auto pcm = tone(500.0, 1000.0, 256);
    EXPECT_NE(compute(a.get(), pcm.data()), compute(b.get(), pcm.data()));
}

TEST(Filterbank, LoudEnergySaturatesBeforeTheLog) {
    // A full-scale tone at the top filter's peak drives S * 2^33 past 2^63.
    const auto pcm = tone(240 * 16000.0 / 512.0, 32767.0, 256 * 4);
    auto fb = make_filterbank();
    Frame f;
    for (size_t start = 0; start < pcm.size(); start += 256) f = compute(fb.get(), pcm.data() + start);
    // Saturated energy is INT64_MAX, so band 39, the last band, must equal exactly its log.
    EXPECT_EQ(f[39], nq_log10(INT64_MAX));
}

TEST(FilterbankNormalize, RoundsDownAndSaturates) {
    const struct {
        int16_t feature, mean, scale, expected;
    } cases[] = {
        {0, 0, 1024, 0},
        {-1, 0, 1, -1},     // product -1 -> -1
        {-1, 0, 1024, -1},  // -1024 -> -1
        {-1025, 0, 1, -2},  // -1025 -> -2
        {1023, 0, 1, 0},    // positive products truncate too
        {1024, 0, 1, 1},
        {32767, -32768, 32767, 32767},   // saturates high
        {-32768, 32767, 32767, -32768},  // saturates low
        {-32768, 32767, -32768, 32767},
        {100, 200, 2048, -200},
    };
    // Each case fills every band alike. For example, (100 - 200) * 2048 = -204800, and -204800 >>
    // 10 = -200. In the last saturating case, (-32768 - 32767) * -32768 = 2147450880, which
    // shifted is 2097120 and clamps to 32767.
    for (const auto &c : cases) {
        Frame f(kBands, c.feature);
        const std::vector<int16_t> mean(kBands, c.mean), scale(kBands, c.scale);
        nq_filterbank_normalize(f.data(), mean.data(), scale.data());
        for (int i = 0; i < kBands; ++i) {
            ASSERT_EQ(f[i], c.expected) << c.feature << ' ' << c.mean << ' ' << c.scale;
        }
    }
}

// A null mean selects the default mean, and a null scale selects the default scale, each on its
// own. A scale of 1024 is unity, because x * 1024 >> 10 = x.
TEST(FilterbankNormalize, NullTablesSelectTheDefaultsIndependently) {
    Frame base(kBands);
    for (int i = 0; i < kBands; ++i) base[i] = static_cast<int16_t>(-9000 + 97 * i);
    const std::vector<int16_t> unit(kBands, 1024), zero(kBands, 0);

    Frame f = base;
    nq_filterbank_normalize(f.data(), nullptr, unit.data());
    for (int i = 0; i < kBands; ++i) EXPECT_EQ(f[i], base[i] - nq_filterbank_default_mean[i]) << i;

    f = base;
    nq_filterbank_normalize(f.data(), zero.data(), nullptr);
    for (int i = 0; i < kBands; ++i) {
        EXPECT_EQ(f[i], (base[i] * nq_filterbank_default_scale[i]) >> 10) << i;
    }

    Frame both = base, explicit_defaults = base;
    nq_filterbank_normalize(both.data(), nullptr, nullptr);
    nq_filterbank_normalize(explicit_defaults.data(), nq_filterbank_default_mean, nq_filterbank_default_scale);
    EXPECT_EQ(both, explicit_defaults);
    // The engine tables must differ from the defaults, or the equality above would prove nothing
    // about which tables were chosen.
    EXPECT_NE(both, [&] {
        Frame e = base;
        nq_filterbank_normalize(e.data(), nq_filterbank_engine_mean, nq_filterbank_engine_scale);
        return e;
    }());
}

}  // namespace
