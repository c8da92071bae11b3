// AVX2 twin of the sigmoid/tanh element loops; must equal the scalar form bit
// for bit.
#include <immintrin.h>

#include "util/fixed_math.h"
#include "util/fixed_math_tables.h"

using namespace nq::tables;

namespace {

// Sigmoid of eight Q10 values held as int32 lanes. A 32-bit gather at
// S[a >> 6] (scale 2) fetches S[a >> 6] and S[(a >> 6) + 1] together: the
// second is the upper table point whenever the fraction f is non-zero, and its
// weight is 0 otherwise. a >> 6 <= 255, so the 4-byte read ends inside the
// 257-entry table.
inline __m256i sigmoid8(__m256i v) {
    v = _mm256_max_epi32(v, _mm256_set1_epi32(-8192));
    v = _mm256_min_epi32(v, _mm256_set1_epi32(8128));
    const __m256i a = _mm256_and_si256(v, _mm256_set1_epi32(0x3FFF));
    const __m256i f = _mm256_and_si256(v, _mm256_set1_epi32(63));
    const __m256i pair = _mm256_i32gather_epi32(reinterpret_cast<const int *>(kSigmoid), _mm256_srli_epi32(a, 6), 2);
    const __m256i lo = _mm256_srai_epi32(_mm256_slli_epi32(pair, 16), 16);
    const __m256i hi = _mm256_srai_epi32(pair, 16);
    const __m256i sum =
        _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(_mm256_set1_epi32(64), f), lo), _mm256_mullo_epi32(f, hi));
    return _mm256_srai_epi32(sum, 6);
}

inline __m256i load8(const int16_t *p) {
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

inline void store8(int16_t *p, __m256i v) {
    // Values fit int16, so signed saturation packs them unchanged.
    const __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), packed);
}

}  // namespace

extern "C" {

void nq_sigmoid_avx2(int32_t n, const int16_t *in, int16_t *out) {
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) store8(out + i, sigmoid8(load8(in + i)));
    if (i < n) nq_sigmoid_scalar(n - i, in + i, out + i);
}

void nq_tanh_avx2(int32_t n, const int16_t *in, int16_t *out) {
    int32_t i = 0;
    const __m256i lo16 = _mm256_set1_epi32(-32768), hi16 = _mm256_set1_epi32(32767);
    for (; i + 8 <= n; i += 8) {
        __m256i t = _mm256_slli_epi32(load8(in + i), 1);
        t = _mm256_min_epi32(_mm256_max_epi32(t, lo16), hi16);
        const __m256i s = sigmoid8(t);
        const __m256i r = _mm256_max_epi32(_mm256_sub_epi32(_mm256_slli_epi32(s, 1), _mm256_set1_epi32(32768)), lo16);
        store8(out + i, r);
    }
    if (i < n) nq_tanh_scalar(n - i, in + i, out + i);
}

}  // extern "C"
