// AVX2 twin of the downsampler's filter kernel; must equal the scalar form bit
// for bit. Each lane computes the filtered sample at one position, adding the
// products in tap order exactly as the scalar loop does, so eight (or sixteen)
// positions advance together. A lane's taps read a contiguous window of the
// signal; eight windows are loaded eight samples at a time and transposed so
// that one vector holds the sample for the same tap in every lane.
#include <immintrin.h>

#include "io/downsampler.h"

namespace {

constexpr int32_t kLanes = 8;

inline void transpose8(__m256 r[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
    const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
    const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
    const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
    const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44);
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44);
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// G groups of eight lanes; several independent sums hide the latency of the
// additions, which must stay one chain per lane.
template <int G>
void filter_lanes(const float *taps, int32_t padded_taps, const float *signal, const int32_t *positions,
                  int16_t *filtered) {
    __m256 acc[G];
    const float *window[G][kLanes];
    for (int g = 0; g < G; ++g) {
        acc[g] = _mm256_setzero_ps();
        // Block b covers taps b ... b + 7; row element e is signal[p - b - 7 + e],
        // the sample for tap b + 7 - e.
        for (int l = 0; l < kLanes; ++l) window[g][l] = signal + positions[g * kLanes + l] - (kLanes - 1);
    }
    for (int32_t b = 0; b < padded_taps; b += kLanes) {
        for (int g = 0; g < G; ++g) {
            __m256 r[kLanes];
            for (int l = 0; l < kLanes; ++l) r[l] = _mm256_loadu_ps(window[g][l] - b);
            transpose8(r);
            for (int k = 0; k < kLanes; ++k) {
                acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(_mm256_broadcast_ss(taps + b + k), r[kLanes - 1 - k]));
            }
        }
    }
    for (int g = 0; g < G; ++g) {
        __m256 v = _mm256_min_ps(acc[g], _mm256_set1_ps(32767.0f));
        v = _mm256_max_ps(v, _mm256_set1_ps(-32768.0f));
        alignas(32) int32_t out[kLanes];
        _mm256_store_si256(reinterpret_cast<__m256i *>(out), _mm256_cvttps_epi32(v));
        for (int l = 0; l < kLanes; ++l) filtered[positions[g * kLanes + l]] = static_cast<int16_t>(out[l]);
    }
}

}  // namespace

extern "C" {

void nq_downsampler_filter_avx2(const float *taps, int32_t num_taps, const float *signal, const int32_t *positions,
                                int32_t count, int16_t *filtered) {
    // Taps past num_taps are zeros: adding their products changes no sum's
    // value (at most the sign of a zero, which truncation erases).
    const int32_t padded_taps = (num_taps + kLanes - 1) / kLanes * kLanes;
    int32_t i = 0;
    for (; i + 2 * kLanes <= count; i += 2 * kLanes) filter_lanes<2>(taps, padded_taps, signal, positions + i, filtered);
    for (; i + kLanes <= count; i += kLanes) filter_lanes<1>(taps, padded_taps, signal, positions + i, filtered);
    if (i < count) {
        // Fill the spare lanes with the last position: they recompute and
        // store the same value.
        int32_t tail[kLanes];
        for (int l = 0; l < kLanes; ++l) tail[l] = positions[i + l < count ? i + l : count - 1];
        filter_lanes<1>(taps, padded_taps, signal, tail, filtered);
    }
}

}  // extern "C"
