// AVX2 twin of the fully connected step; equals nq_fc_process_scalar exactly.
// Weights are widened from int8 to int16 and multiplied with the int16 inputs
// by vpmaddwd, which adds adjacent products into int32 lanes. With int8
// weights a pair sum is at most 2^23 in magnitude, so vpmaddwd never
// saturates, and every later addition (vpaddd, vphaddd) wraps modulo 2^32
// exactly like the scalar uint32 sum: any grouping gives the same result.
#include <immintrin.h>

#include "acoustic/fc.h"

namespace {

constexpr int kBlock = 8;  // rows per pass: eight sums, the input and a temporary fit the 16 registers

inline __m256i madd16(const int8_t *w, __m256i x) {
    return _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w))), x);
}

// Eight rows' dot products, row r in lane r: each input vector is loaded once
// for all of them, sixteen inputs per step; the inputs past the last multiple
// of 16 go through a scalar tail, so no load ever leaves a row.
inline __m256i block_dot(const int8_t *w, size_t n, const int16_t *x) {
    const int8_t *row[kBlock];
    __m256i sum[kBlock];
#pragma GCC unroll 8
    for (int r = 0; r < kBlock; ++r) {
        row[r] = w + static_cast<size_t>(r) * n;
        sum[r] = _mm256_setzero_si256();
    }
    size_t j = 0;
    for (; j + 16 <= n; j += 16) {
        const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + j));
#pragma GCC unroll 8
        for (int r = 0; r < kBlock; ++r) sum[r] = _mm256_add_epi32(sum[r], madd16(row[r] + j, xv));
    }
    // Transpose-and-add: lane r of the result is the sum of sum[r]'s lanes.
    const __m256i s01 = _mm256_hadd_epi32(sum[0], sum[1]);
    const __m256i s23 = _mm256_hadd_epi32(sum[2], sum[3]);
    const __m256i s45 = _mm256_hadd_epi32(sum[4], sum[5]);
    const __m256i s67 = _mm256_hadd_epi32(sum[6], sum[7]);
    const __m256i s0123 = _mm256_hadd_epi32(s01, s23);
    const __m256i s4567 = _mm256_hadd_epi32(s45, s67);
    __m256i total = _mm256_add_epi32(_mm256_permute2x128_si256(s0123, s4567, 0x20),
                                     _mm256_permute2x128_si256(s0123, s4567, 0x31));
    if (j < n) {
        alignas(32) uint32_t tail[kBlock];
        for (int r = 0; r < kBlock; ++r) {
            uint32_t a = 0;
            for (size_t k = j; k < n; ++k) a += static_cast<uint32_t>(row[r][k] * x[k]);
            tail[r] = a;
        }
        total = _mm256_add_epi32(total, _mm256_load_si256(reinterpret_cast<const __m256i *>(tail)));
    }
    return total;
}

// nq_fc_requantize for eight rows: the Q7 bias brought to Q17, rounded half
// up, arithmetic shift to Q10, the previous outputs added when accumulating,
// then one signed saturation to 16 bits (vpackssdw).
inline void store_block(__m256i acc, const int8_t *bias, bool accumulate, int16_t *out) {
    const __m256i b = _mm256_slli_epi32(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(bias))), 10);
    __m256i v = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(acc, b), _mm256_set1_epi32(64)), 7);
    if (accumulate) {
        v = _mm256_add_epi32(v, _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(out))));
    }
    const __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), packed);
}

uint32_t row_dot(const int8_t *w, size_t n, const int16_t *x) {
    __m256i sum = _mm256_setzero_si256();
    size_t j = 0;
    for (; j + 16 <= n; j += 16) sum = _mm256_add_epi32(sum, madd16(w + j, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + j))));
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    auto a = static_cast<uint32_t>(_mm_cvtsi128_si32(s));
    for (; j < n; ++j) a += static_cast<uint32_t>(w[j] * x[j]);
    return a;
}

}  // namespace

extern "C" {

void nq_fc_process_avx2(const nq_fc_t *fc, const int16_t *input, int16_t *output) {
    const nq_fc_param_t *p = fc->param;
    const size_t n = static_cast<size_t>(p->input_size);
    const bool accumulate = fc->accumulate != 0;
    int32_t i = 0;
    for (; i + kBlock <= p->output_size; i += kBlock) {
        store_block(block_dot(p->weights + static_cast<size_t>(i) * n, n, input), p->bias + i, accumulate, output + i);
    }
    for (; i < p->output_size; ++i) {
        const uint32_t acc = row_dot(p->weights + static_cast<size_t>(i) * n, n, input);
        output[i] = nq_fc_requantize(acc, p->bias[i], accumulate, accumulate ? output[i] : 0);
    }
}

}  // extern "C"
