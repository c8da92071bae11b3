/*
 * Tests the short-time transform that turns each chunk of frame_shift samples into a power
 * spectrum of the latest 512-sample frame. The Hann table is checked against its formula, and
 * frame shifts outside 1..511 are refused. The main test builds a reference stream with leading
 * silence, windows its last 512 samples by hand, runs the FFT and compares power bin by bin. It
 * also checks that reset returns the stream to silence.
 */
#include "acoustic/stft.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "front_end_test_util.h"
#include "util/owned.h"

namespace {

using StftPtr = nq::Owned<nq_stft_t, &nq_stft_delete>;
using FftPtr = nq::Owned<nq_fft_t, &nq_fft_delete>;

TEST(Stft, HannTableMatchesItsFormula) {
    // The table holds 256 entries; the frame uses entry n for both sample n and sample 511 - n.
    for (int n = 0; n < 256; ++n) {
        EXPECT_EQ(nq_stft_hann_window[n], nq_test::seven_decimals(0.5 - 0.5 * std::cos(2.0 * M_PI * n / 511.0))) << n;
    }
}

TEST(Stft, RefusesFrameShiftsOutside1To511) {
    for (int32_t shift : {0, -1, 512, 513, INT_MIN, INT_MAX}) {
        nq_stft_t *stft = reinterpret_cast<nq_stft_t *>(1);
        EXPECT_EQ(nq_stft_init(0, shift, &stft), NQ_STATUS_INVALID_ARGUMENT) << shift;
        // A refused init must also overwrite the sentinel with null.
        EXPECT_EQ(stft, nullptr);
    }
}

// The power after each call must be that of the last 512 samples of the whole
// stream (silence before it), windowed and transformed: this holds the
// overlap's bookkeeping to account for shifts below, at and above 256.
TEST(Stft, EachFrameIsTheLast512SamplesOfTheStream) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-30000.0f, 30000.0f);
    nq_fft_t *fft_raw = nullptr;
    ASSERT_EQ(nq_fft_init(0, &fft_raw), NQ_STATUS_SUCCESS);
    FftPtr fft(fft_raw);

    for (int32_t shift : {1, 3, 100, 255, 256, 257, 300, 511}) {
        SCOPED_TRACE(shift);
        nq_stft_t *raw = nullptr;
        ASSERT_EQ(nq_stft_init(0, shift, &raw), NQ_STATUS_SUCCESS);
        StftPtr stft(raw);
        EXPECT_EQ(stft->frame_shift, shift);

        std::vector<float> stream(NQ_FFT_SIZE, 0.0f);  // leading silence
        // With shift 1 or 3, 600 calls push at least 600 samples, more than a full 512-sample
        // frame; larger shifts reach 600 or more in 6 calls.
        const int calls = shift < 8 ? 600 : 6;         // small shifts: run past a full frame
        for (int call = 0; call < calls; ++call) {
            std::vector<float> chunk(static_cast<size_t>(shift));
            for (auto &v : chunk) v = dist(rng);
            stream.insert(stream.end(), chunk.begin(), chunk.end());
            std::vector<float> power(NQ_FFT_NUM_BINS);
            ASSERT_EQ(nq_stft_compute(stft.get(), chunk.data(), power.data()), NQ_STATUS_SUCCESS);

            // The reference frame is the stream's last 512 samples, leading silence included while
            // fewer than 512 have arrived.
            std::vector<float> frame(stream.end() - NQ_FFT_SIZE, stream.end());
            for (int n = 0; n < 256; ++n) {
                frame[n] = frame[n] * nq_stft_hann_window[n];
                frame[511 - n] = frame[511 - n] * nq_stft_hann_window[n];
            }
            std::vector<float> spectrum(2 * NQ_FFT_NUM_BINS);
            ASSERT_EQ(nq_fft_compute(fft.get(), frame.data(), spectrum.data()), NQ_STATUS_SUCCESS);
            for (int k = 0; k < NQ_FFT_NUM_BINS; ++k) {
                const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
                // Exact float equality: the transform must use the same window, FFT and re * re +
                // im * im as this reference.
                ASSERT_EQ(power[k], re * re + im * im) << "call " << call << " bin " << k;
            }
        }

        // After a reset the stream starts again from silence.
        nq_stft_reset(stft.get());
        std::vector<float> zeros(static_cast<size_t>(shift), 0.0f), power(NQ_FFT_NUM_BINS);
        ASSERT_EQ(nq_stft_compute(stft.get(), zeros.data(), power.data()), NQ_STATUS_SUCCESS);
        // All-zero power shows that reset dropped every earlier sample.
        for (int k = 0; k < NQ_FFT_NUM_BINS; ++k) EXPECT_EQ(power[k], 0.0f) << k;
    }
}

TEST(Stft, DeleteAcceptsNull) { nq_stft_delete(nullptr); }

}  // namespace
