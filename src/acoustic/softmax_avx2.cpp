// AVX2 twin of the softmax; equals nq_softmax_process_scalar exactly. Eight
// values a turn: the exponential's two table entries by vpgatherdd, their
// product and every later product in 64-bit lanes (vpmuludq on the even and
// the odd lanes; all factors are non-negative and below 2^32), the sum in
// 64-bit lanes. Integer sums are exact, so the grouping does not matter.
// Compiled for AVX2, so it calls no inline or template code of shared
// headers (std::min and the like): its own small helpers stand in.
#include <immintrin.h>

#include "acoustic/softmax.h"
#include "util/fixed_math.h"
#include "util/fixed_math_tables.h"

namespace {

constexpr int32_t kLanes = 8;

int64_t least(int64_t a, int64_t b) { return a < b ? a : b; }

// The product of the even 32-bit lanes of a and b, and of the odd ones, each
// as four 64-bit lanes.
inline void products(__m256i a, __m256i b, __m256i *even, __m256i *odd) {
    *even = _mm256_mul_epu32(a, b);
    *odd = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
}

// (p + 2^30) >> 31 in each 64-bit lane of non-negative values.
inline __m256i round_q31(__m256i p) { return _mm256_srli_epi64(_mm256_add_epi64(p, _mm256_set1_epi64x(1 << 30)), 31); }

// The low 32 bits of each 64-bit lane of even and odd back in lane order.
inline __m256i interleave(__m256i even, __m256i odd) {
    return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
}

int16_t largest(const int16_t *x, int32_t n) {
    int32_t i = 0;
    int16_t top = INT16_MIN;
    if (n >= 16) {
        __m256i m = _mm256_set1_epi16(INT16_MIN);
        for (; i + 16 <= n; i += 16) m = _mm256_max_epi16(m, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + i)));
        alignas(32) int16_t lanes[16];
        _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), m);
        for (int16_t v : lanes) top = v > top ? v : top;
    }
    for (; i < n; ++i) top = x[i] > top ? x[i] : top;
    return top;
}

}  // namespace

extern "C" {

void nq_softmax_process_avx2(const nq_softmax_t *softmax, const int16_t *logits, int32_t *probabilities) {
    const int32_t n = softmax->size;
    const int32_t top = largest(logits, n);
    // nq_exp of max(logit - top, -32768): with d = top - logit (0 ... 65535),
    // 242 from d = 32768 on, else the table entries of min(d, 16383). The
    // rounded product never exceeds 2^31 - 2, so nq_exp's clamp is idle.
    const __m256i vtop = _mm256_set1_epi32(top);
    const __m256i saturated = _mm256_set1_epi32(32767);
    const __m256i deepest = _mm256_set1_epi32(16383);
    const __m256i low7 = _mm256_set1_epi32(127);
    const __m256i smallest = _mm256_set1_epi32(242);
    const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
    __m256i sums = _mm256_setzero_si256();
    int32_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const __m256i x = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(logits + i)));
        const __m256i d = _mm256_sub_epi32(vtop, x);
        const __m256i b = _mm256_min_epi32(d, deepest);
        const __m256i fine = _mm256_i32gather_epi32(nq::tables::kExpFine, _mm256_and_si256(b, low7), 4);
        const __m256i coarse = _mm256_i32gather_epi32(nq::tables::kExpCoarse, _mm256_srli_epi32(b, 7), 4);
        __m256i even, odd;
        products(fine, coarse, &even, &odd);
        __m256i e = interleave(round_q31(even), round_q31(odd));
        e = _mm256_blendv_epi8(e, smallest, _mm256_cmpgt_epi32(d, saturated));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(probabilities + i), e);
        sums = _mm256_add_epi64(sums, _mm256_and_si256(e, low32));
        sums = _mm256_add_epi64(sums, _mm256_srli_epi64(e, 32));
    }
    alignas(32) int64_t lane_sums[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lane_sums), sums);
    int64_t sum = lane_sums[0] + lane_sums[1] + lane_sums[2] + lane_sums[3];
    for (; i < n; ++i) {
        const int32_t difference = logits[i] - top;
        const int32_t shifted = difference > -32768 ? difference : -32768;
        probabilities[i] = nq_exp(static_cast<int16_t>(shifted));
        sum += probabilities[i];
    }

    const int64_t scale = least((int64_t{1} << 62) / sum, INT32_MAX);
    // Both halves of each 64-bit lane, for the odd lanes' products too.
    const __m256i vscale = _mm256_set1_epi32(static_cast<int32_t>(scale));
    const __m256i largest_q31 = _mm256_set1_epi64x(INT32_MAX);
    const auto clamp = [&](__m256i v) {
        return _mm256_blendv_epi8(v, largest_q31, _mm256_cmpgt_epi64(v, largest_q31));
    };
    for (i = 0; i + kLanes <= n; i += kLanes) {
        auto *at = reinterpret_cast<__m256i *>(probabilities + i);
        const __m256i p = _mm256_loadu_si256(at);
        __m256i even, odd;
        products(p, vscale, &even, &odd);
        _mm256_storeu_si256(at, interleave(clamp(round_q31(even)), clamp(round_q31(odd))));
    }
    for (; i < n; ++i) {
        probabilities[i] = static_cast<int32_t>(least((scale * probabilities[i] + (int64_t{1} << 30)) >> 31, INT32_MAX));
    }
}

}  // extern "C"
