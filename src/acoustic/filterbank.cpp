/*
 * Turns each block of frame_shift int16 samples into 40 log-mel features. Pre-emphasis carries the
 * block's last sample into the next call. The owned STFT object turns the emphasised block into
 * 257 power bins. Triangular filters built from the edge and step tables weight and sum those
 * bins, and each sum is scaled, made an integer and passed to nq_log10. Init must come before
 * compute; reset clears both the pre-emphasis memory and the STFT state. Normalize uses no
 * filterbank object and rewrites a feature array in place.
 */
#include "acoustic/filterbank.h"

#include <algorithm>

#include "acoustic/scratch.h"
#include "util/fixed_math.h"
#include "util/owned.h"

namespace {

constexpr float kPreEmphasis = 0.97f;
// The float sum is multiplied by this before it becomes an integer, so small energies are not
// truncated to zero by the int64 conversion.
constexpr float kMelScale = 8589934592.0f;  // 2^33
// 2^63 is exact in float. Any value at or above it would overflow the int64 cast, so both bounds
// are tested first.
constexpr float kTwoTo63 = 9223372036854775808.0f;

// Float to int64, saturating at both ends and truncating toward zero between.
int64_t saturate_to_int64(float e) {
    // Example: 1e19f is at least 2^63 and gives INT64_MAX; 2.9f gives 2 and -2.9f gives -2.
    if (e >= kTwoTo63) return INT64_MAX;
    if (e <= -kTwoTo63) return INT64_MIN;
    return static_cast<int64_t>(e);
}

}  // namespace

extern "C" {

const int16_t nq_filterbank_mel_bin_edges[NQ_FILTERBANK_NUM_BANDS + 2] = {
    0,  1,  3,  5,  6,  8,  10, 12,  14,  17,  19,  22,  25,  28,  31,  34,  38,  41,  45,  50,  54,
    59, 64, 70, 76, 82, 89, 96, 103, 111, 120, 129, 138, 148, 159, 171, 183, 196, 210, 225, 240, 257,
};

const float nq_filterbank_mel_rise[NQ_FILTERBANK_NUM_BANDS] = {
    1.0000000f, 0.5000000f, 0.5000000f, 1.0000000f, 0.5000000f, 0.5000000f, 0.5000000f, 0.5000000f,
    0.3333333f, 0.5000000f, 0.3333333f, 0.3333333f, 0.3333333f, 0.3333333f, 0.3333333f, 0.2500000f,
    0.3333333f, 0.2500000f, 0.2000000f, 0.2500000f, 0.2000000f, 0.2000000f, 0.1666667f, 0.1666667f,
    0.1666667f, 0.1428571f, 0.1428571f, 0.1428571f, 0.1250000f, 0.1111111f, 0.1111111f, 0.1111111f,
    0.1000000f, 0.0909091f, 0.0833333f, 0.0833333f, 0.0769231f, 0.0714286f, 0.0666667f, 0.0666667f,
};

const float nq_filterbank_mel_fall[NQ_FILTERBANK_NUM_BANDS] = {
    0.5000000f, 0.5000000f, 1.0000000f, 0.5000000f, 0.5000000f, 0.5000000f, 0.5000000f, 0.3333333f,
    0.5000000f, 0.3333333f, 0.3333333f, 0.3333333f, 0.3333333f, 0.3333333f, 0.2500000f, 0.3333333f,
    0.2500000f, 0.2000000f, 0.2500000f, 0.2000000f, 0.2000000f, 0.1666667f, 0.1666667f, 0.1666667f,
    0.1428571f, 0.1428571f, 0.1428571f, 0.1250000f, 0.1111111f, 0.1111111f, 0.1111111f, 0.1000000f,
    0.0909091f, 0.0833333f, 0.0833333f, 0.0769231f, 0.0714286f, 0.0666667f, 0.0666667f, 0.0588235f,
};

const int16_t nq_filterbank_engine_mean[NQ_FILTERBANK_NUM_BANDS] = {
    -9080, -8419, -8244, -7911, -7659, -7664, -7586, -7361, -7360, -7405, -7356, -7427, -7467, -7484,
    -7424, -7454, -7449, -7282, -7241, -7229, -7186, -7157, -7140, -7136, -7090, -7070, -7098, -7105,
    -7074, -7072, -7110, -7149, -7175, -7215, -7277, -7328, -7330, -7336, -7384, -7589,
};

const int16_t nq_filterbank_engine_scale[NQ_FILTERBANK_NUM_BANDS] = {
    728, 770, 737, 712, 718, 719, 703, 695, 695, 701, 709, 717, 727, 733, 739, 739, 741, 744, 741, 740,
    743, 746, 748, 745, 741, 742, 740, 743, 743, 742, 737, 733, 729, 722, 714, 712, 714, 716, 718, 718,
};

const int16_t nq_filterbank_default_mean[NQ_FILTERBANK_NUM_BANDS] = {
    -8912, -8258, -8101, -7782, -7550, -7560, -7474, -7251, -7257, -7314, -7270, -7336, -7370, -7381,
    -7319, -7348, -7344, -7180, -7140, -7126, -7085, -7056, -7035, -7029, -6976, -6950, -6974, -6984,
    -6953, -6948, -6984, -7017, -7039, -7081, -7147, -7198, -7198, -7205, -7252, -7448,
};

const int16_t nq_filterbank_default_scale[NQ_FILTERBANK_NUM_BANDS] = {
    735, 774, 735, 708, 715, 719, 702, 693, 693, 702, 712, 719, 728, 734, 741, 739, 740, 743, 739, 738,
    742, 746, 747, 742, 737, 739, 736, 738, 738, 735, 731, 724, 719, 713, 708, 707, 709, 711, 714, 714,
};

nq_status_t nq_filterbank_init(nq_memory_t memory, int32_t frame_shift, nq_filterbank_t **out) {
    *out = nullptr;
    // The range is checked before anything is allocated, so *out stays null on this failure.
    if (frame_shift < 1 || frame_shift >= NQ_FFT_SIZE) return NQ_STATUS_INVALID_ARGUMENT;
    // On every early return below, the Owned wrapper hands the partial record to
    // nq_filterbank_delete.
    nq::Owned<nq_filterbank_t, &nq_filterbank_delete> filterbank(
        static_cast<nq_filterbank_t *>(nq_memory_allocate(memory, sizeof(nq_filterbank_t), true)));
    if (!filterbank) return NQ_STATUS_OUT_OF_MEMORY;
    filterbank->memory = memory;
    filterbank->frame_shift = frame_shift;
    // Zero is the same starting state that reset restores, so the first block behaves as if
    // silence came before it.
    filterbank->previous_sample = 0;
    const nq_status_t status = nq_stft_init(memory, frame_shift, &filterbank->stft);
    if (status != NQ_STATUS_SUCCESS) return status;
    *out = filterbank.release();
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_filterbank_compute(nq_filterbank_t *filterbank, const int16_t *pcm, int16_t *features) {
    const int32_t n = filterbank->frame_shift;
    nq::Scratch<float> emphasised(filterbank->memory, static_cast<size_t>(n));
    // This failure returns before previous_sample changes; a failure at the power buffer below
    // returns after it has already advanced.
    if (!emphasised.ok()) return NQ_STATUS_OUT_OF_MEMORY;
    float *y = emphasised.get();
    // The first sample is emphasised against the previous call's last sample. Example: previous
    // 100 and pcm[0] 200 give 200 - 97 = 103.
    y[0] = static_cast<float>(pcm[0]) - static_cast<float>(filterbank->previous_sample) * kPreEmphasis;
    for (int32_t i = 1; i < n; ++i) y[i] = static_cast<float>(pcm[i]) - static_cast<float>(pcm[i - 1]) * kPreEmphasis;
    // n is at least 1 by init's check, so pcm[n - 1] is always inside the block.
    filterbank->previous_sample = pcm[n - 1];

    nq::Scratch<float> power(filterbank->memory, NQ_FFT_NUM_BINS);
    if (!power.ok()) return NQ_STATUS_OUT_OF_MEMORY;
    const nq_status_t status = nq_stft_compute(filterbank->stft, y, power.get());
    if (status != NQ_STATUS_SUCCESS) return status;

    const float *p = power.get();
    // Filter i reads three consecutive edges, so the 42 edges serve 40 bands. The last band ends
    // at edge 257, which stays within the 257 bins.
    for (int i = 0; i < NQ_FILTERBANK_NUM_BANDS; ++i) {
        const int a = nq_filterbank_mel_bin_edges[i];
        const int b = nq_filterbank_mel_bin_edges[i + 1];
        const int c = nq_filterbank_mel_bin_edges[i + 2];
        // The weight grows and shrinks by repeated addition, bin by bin, and
        // the sum runs in ascending bin order: the features depend on both.
        float sum = 0.0f;
        float weight = 0.0f;
        // Worked example for band 0, with edges 0, 1, 3, rise 1.0 and fall 0.5: bin 0 gets weight
        // 0 and bin 1 gets weight 1. Bin 2 then gets 0.5, so the sum is p1 + 0.5*p2.
        for (int j = a; j < b; ++j) {
            sum = sum + p[j] * weight;
            weight = weight + nq_filterbank_mel_rise[i];
        }
        for (int j = b; j < c; ++j) {
            sum = sum + p[j] * weight;
            weight = weight - nq_filterbank_mel_fall[i];
        }
        // The saturated int64 goes to nq_log10, and its result is narrowed to int16 by a plain
        // cast.
        features[i] = static_cast<int16_t>(nq_log10(saturate_to_int64(sum * kMelScale)));
    }
    return NQ_STATUS_SUCCESS;
}

void nq_filterbank_reset(nq_filterbank_t *filterbank) {
    filterbank->previous_sample = 0;
    nq_stft_reset(filterbank->stft);
}

void nq_filterbank_delete(nq_filterbank_t *filterbank) {
    if (filterbank == nullptr) return;
    // The STFT is released before the record that holds its pointer is freed.
    nq_stft_delete(filterbank->stft);
    nq_memory_free(filterbank->memory, filterbank);
}

void nq_filterbank_normalize(int16_t *features, const int16_t *mean, const int16_t *scale) {
    if (mean == nullptr) mean = nq_filterbank_default_mean;
    if (scale == nullptr) scale = nq_filterbank_default_scale;
    for (int i = 0; i < NQ_FILTERBANK_NUM_BANDS; ++i) {
        // |difference| < 2^17 and |scale| <= 2^15: the product fits in 32 bits.
        const int32_t v = (static_cast<int32_t>(features[i]) - mean[i]) * scale[i];
        // The right shift of a negative int32 rounds toward minus infinity. Example: features
        // -7000, mean -7080, scale 712 give 80*712 = 56960, and 56960 >> 10 = 55. The negated
        // case, -56960, gives -56.
        features[i] = static_cast<int16_t>(std::clamp<int32_t>(v >> 10, -32768, 32767));
    }
}

}  // extern "C"
