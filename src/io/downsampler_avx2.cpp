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

// Saturates eight sums as the scalar kernel does and stores them at their
// positions.
inline void store_lanes(__m256 sum, const int32_t *positions, int16_t *filtered) {
    __m256 v = _mm256_min_ps(sum, _mm256_set1_ps(32767.0f));
    v = _mm256_max_ps(v, _mm256_set1_ps(-32768.0f));
    alignas(32) int32_t out[kLanes];
    _mm256_store_si256(reinterpret_cast<__m256i *>(out), _mm256_cvttps_epi32(v));
    for (int l = 0; l < kLanes; ++l) filtered[positions[l]] = static_cast<int16_t>(out[l]);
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
    for (int g = 0; g < G; ++g) store_lanes(acc[g], positions + g * kLanes, filtered);
}

// Positions that step by a constant s (a whole-number ratio reads exactly one
// filtered sample per output, s apart). Splitting the signal into s phases,
// phase r holding signal[o + r], signal[o + r + s], ..., turns the samples of
// one tap for eight positions s apart into eight neighbours of one phase: a
// plain load, no transpose.
// Bounds of the phase buffer on the stack. Taps and positions both lie within
// one chunk (creation refuses 2 * order + ceil(R) >= the chunk capacity); a
// call beyond them takes the general path.
constexpr int32_t kMaxStride = 16;
constexpr int32_t kMaxTaps = NQ_DOWNSAMPLER_CHUNK_CAPACITY;
constexpr int32_t kMaxSpan = NQ_DOWNSAMPLER_CHUNK_CAPACITY + kLanes;

// Returns the number of leading positions done (a multiple of 8); the caller
// finishes the rest.
int32_t filter_strided(const float *taps, int32_t padded_taps, const float *signal, const int32_t *positions,
                       int32_t count, int16_t *filtered) {
    if (count < kLanes) return 0;
    const int32_t stride = positions[1] - positions[0];
    if (stride < 1 || stride > kMaxStride || padded_taps > kMaxTaps) return 0;
    for (int32_t i = 2; i < count; ++i) {
        if (positions[i] - positions[i - 1] != stride) return 0;
    }
    const int32_t groups = count / kLanes;
    const int32_t origin = positions[0] - (padded_taps - 1);  // first sample any lane reads
    const int32_t span = positions[groups * kLanes - 1] - origin + 1;
    if (span > kMaxSpan + kMaxTaps) return 0;
    const int32_t phase_length = (span + stride - 1) / stride;
    alignas(32) float phases[kMaxSpan + kMaxTaps + kMaxStride];
    for (int32_t r = 0; r < stride; ++r) {
        float *phase = phases + r * phase_length;
        for (int32_t m = 0, q = r; q < span; ++m, q += stride) phase[m] = signal[origin + q];
    }
    // Where tap j of the first group's lanes starts; group g starts 8 further
    // on in the same phase, since its positions lie 8 * stride further on.
    int32_t tap_offset[kMaxTaps];
    for (int32_t j = 0; j < padded_taps; ++j) {
        const int32_t q = padded_taps - 1 - j;
        tap_offset[j] = (q % stride) * phase_length + q / stride;
    }
    int32_t g = 0;
    for (; g + 4 <= groups; g += 4) {
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        const float *p = phases + g * kLanes;
        for (int32_t j = 0; j < padded_taps; ++j) {
            const __m256 h = _mm256_broadcast_ss(taps + j);
            const float *x = p + tap_offset[j];
            a0 = _mm256_add_ps(a0, _mm256_mul_ps(h, _mm256_loadu_ps(x)));
            a1 = _mm256_add_ps(a1, _mm256_mul_ps(h, _mm256_loadu_ps(x + kLanes)));
            a2 = _mm256_add_ps(a2, _mm256_mul_ps(h, _mm256_loadu_ps(x + 2 * kLanes)));
            a3 = _mm256_add_ps(a3, _mm256_mul_ps(h, _mm256_loadu_ps(x + 3 * kLanes)));
        }
        store_lanes(a0, positions + g * kLanes, filtered);
        store_lanes(a1, positions + (g + 1) * kLanes, filtered);
        store_lanes(a2, positions + (g + 2) * kLanes, filtered);
        store_lanes(a3, positions + (g + 3) * kLanes, filtered);
    }
    for (; g < groups; ++g) {
        __m256 a = _mm256_setzero_ps();
        const float *p = phases + g * kLanes;
        for (int32_t j = 0; j < padded_taps; ++j) {
            a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_broadcast_ss(taps + j), _mm256_loadu_ps(p + tap_offset[j])));
        }
        store_lanes(a, positions + g * kLanes, filtered);
    }
    return groups * kLanes;
}

}  // namespace

extern "C" {

void nq_downsampler_filter_avx2(const float *taps, int32_t num_taps, const float *signal, const int32_t *positions,
                                int32_t count, int16_t *filtered) {
    // Taps past num_taps are zeros: adding their products changes no sum's
    // value (at most the sign of a zero, which truncation erases).
    const int32_t padded_taps = (num_taps + kLanes - 1) / kLanes * kLanes;
    int32_t i = filter_strided(taps, padded_taps, signal, positions, count, filtered);
    for (; i + 2 * kLanes <= count; i += 2 * kLanes)
        filter_lanes<2>(taps, padded_taps, signal, positions + i, filtered);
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
