// AVX2 twin of the fully connected step; equals nq_fc_process_scalar exactly.
// Weights are widened from int8 to int16 and multiplied with the int16 inputs
// by vpmaddwd, which adds adjacent products into int32 lanes. With int8
// weights a pair sum is at most 2^23 in magnitude, so vpmaddwd never
// saturates, and the lane sums wrap modulo 2^32 exactly like the scalar
// uint32 sum: any grouping gives the same 32-bit result.
#include <immintrin.h>

#include "acoustic/fc.h"

namespace {

inline __m256i widen(const int8_t *w) {
    return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w)));
}

inline uint32_t horizontal_sum(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

inline __m256i madd16(const int8_t *w, __m256i x) { return _mm256_madd_epi16(widen(w), x); }

// Rows rows at once, sixteen inputs per vector step: each input vector is
// loaded once for all of them, and two steps' products are added together
// before they join the row's sum. The inputs past the last multiple of 16 go
// through a scalar tail, so no load ever leaves a row.
template <int Rows>
inline void rows_dot(const int8_t *w, size_t n, const int16_t *x, uint32_t *acc) {
    const int8_t *row[Rows];
    __m256i sum[Rows];
    for (int r = 0; r < Rows; ++r) {
        row[r] = w + static_cast<size_t>(r) * n;
        sum[r] = _mm256_setzero_si256();
    }
    size_t j = 0;
    for (; j + 32 <= n; j += 32) {
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + j));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + j + 16));
        for (int r = 0; r < Rows; ++r) {
            sum[r] = _mm256_add_epi32(sum[r], _mm256_add_epi32(madd16(row[r] + j, x0), madd16(row[r] + j + 16, x1)));
        }
    }
    if (j + 16 <= n) {
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + j));
        for (int r = 0; r < Rows; ++r) sum[r] = _mm256_add_epi32(sum[r], madd16(row[r] + j, x0));
        j += 16;
    }
    for (int r = 0; r < Rows; ++r) {
        uint32_t a = horizontal_sum(sum[r]);
        for (size_t k = j; k < n; ++k) a += static_cast<uint32_t>(row[r][k] * x[k]);
        acc[r] = a;
    }
}

}  // namespace

extern "C" {

void nq_fc_process_avx2(const nq_fc_t *fc, const int16_t *input, int16_t *output) {
    const nq_fc_param_t *p = fc->param;
    const size_t n = static_cast<size_t>(p->input_size);
    const bool accumulate = fc->accumulate != 0;
    constexpr int kBlock = 8;
    uint32_t acc[kBlock];
    int32_t i = 0;
    for (; i + kBlock <= p->output_size; i += kBlock) {
        rows_dot<kBlock>(p->weights + static_cast<size_t>(i) * n, n, input, acc);
        for (int r = 0; r < kBlock; ++r) {
            output[i + r] = nq_fc_requantize(acc[r], p->bias[i + r], accumulate, accumulate ? output[i + r] : 0);
        }
    }
    for (; i < p->output_size; ++i) {
        rows_dot<1>(p->weights + static_cast<size_t>(i) * n, n, input, acc);
        output[i] = nq_fc_requantize(acc[0], p->bias[i], accumulate, accumulate ? output[i] : 0);
    }
}

}  // extern "C"
