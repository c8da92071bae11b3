// AVX2 twin of the fully connected step; equals nq_fc_process_scalar exactly.
// Weights are widened from int8 to int16 and multiplied with the int16 inputs
// by vpmaddwd, which adds adjacent products into int32 lanes. With int8
// weights a pair sum is at most 2^23 in magnitude, so vpmaddwd never
// saturates, and every later addition (vpaddd, vphaddd) wraps modulo 2^32
// exactly like the scalar uint32 sum: any grouping gives the same result.
//
// The row loop, the horizontal sums, the scalar tail and the requantisation
// are shared with the other x86-64 kernels (nq_fc_process_blocks_avx2); only
// the eight-row inner loop differs between them.
#include <immintrin.h>

#include "acoustic/fc.h"

namespace {

constexpr int kBlock = 8;

inline __m256i widen16(const int8_t *w) {
    return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w)));
}

inline __m256i load16(const int16_t *x) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x)); }

// Eight rows, one accumulator each, sixteen inputs per step: one vpmovsxbw,
// one vpmaddwd and one vpaddd per sixteen products. The accumulators are
// named rather than kept in an array, and pinned to registers at the end of
// each step: GCC otherwise spills one and copies the others every turn.
void block_sums_avx2(const int8_t *w, size_t n, const int16_t *x, uint32_t *lanes) {
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
    for (size_t j = 0; j + 16 <= n; j += 16) {
        const __m256i xv = load16(x + j);
        const int8_t *p = w + j;
        s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(widen16(p), xv));
        s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(widen16(p + n), xv));
        s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(widen16(p + 2 * n), xv));
        s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(widen16(p + 3 * n), xv));
        s4 = _mm256_add_epi32(s4, _mm256_madd_epi16(widen16(p + 4 * n), xv));
        s5 = _mm256_add_epi32(s5, _mm256_madd_epi16(widen16(p + 5 * n), xv));
        s6 = _mm256_add_epi32(s6, _mm256_madd_epi16(widen16(p + 6 * n), xv));
        s7 = _mm256_add_epi32(s7, _mm256_madd_epi16(widen16(p + 7 * n), xv));
        asm("" : "+x"(s0), "+x"(s1), "+x"(s2), "+x"(s3), "+x"(s4), "+x"(s5), "+x"(s6), "+x"(s7));
    }
    auto *out = reinterpret_cast<__m256i *>(lanes);
    out[0] = s0, out[1] = s1, out[2] = s2, out[3] = s3;
    out[4] = s4, out[5] = s5, out[6] = s6, out[7] = s7;
}

// Transpose-and-add: lane r of the result is the sum of row r's eight lanes.
inline __m256i row_totals(const uint32_t *lanes) {
    __m256i s[kBlock];
    for (int r = 0; r < kBlock; ++r) s[r] = _mm256_load_si256(reinterpret_cast<const __m256i *>(lanes + 8 * r));
    const __m256i s01 = _mm256_hadd_epi32(s[0], s[1]);
    const __m256i s23 = _mm256_hadd_epi32(s[2], s[3]);
    const __m256i s45 = _mm256_hadd_epi32(s[4], s[5]);
    const __m256i s67 = _mm256_hadd_epi32(s[6], s[7]);
    const __m256i s0123 = _mm256_hadd_epi32(s01, s23);
    const __m256i s4567 = _mm256_hadd_epi32(s45, s67);
    return _mm256_add_epi32(_mm256_permute2x128_si256(s0123, s4567, 0x20),
                            _mm256_permute2x128_si256(s0123, s4567, 0x31));
}

// nq_fc_requantize for eight rows: the Q7 bias brought to Q17, rounded half
// up, arithmetic shift to Q10, the previous outputs added when accumulating,
// then one signed saturation to 16 bits (vpackssdw).
inline void store_block(__m256i acc, const int8_t *bias, bool accumulate, int16_t *out) {
    const __m256i b =
        _mm256_slli_epi32(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(bias))), 10);
    __m256i v = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(acc, b), _mm256_set1_epi32(64)), 7);
    if (accumulate) {
        v = _mm256_add_epi32(v, _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(out))));
    }
    const __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), packed);
}

uint32_t tail_dot(const int8_t *w, size_t from, size_t n, const int16_t *x) {
    uint32_t a = 0;
    for (size_t k = from; k < n; ++k) a += static_cast<uint32_t>(w[k] * x[k]);
    return a;
}

uint32_t row_dot(const int8_t *w, size_t n, const int16_t *x) {
    __m256i sum = _mm256_setzero_si256();
    size_t j = 0;
    for (; j + 16 <= n; j += 16) sum = _mm256_add_epi32(sum, _mm256_madd_epi16(widen16(w + j), load16(x + j)));
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s)) + tail_dot(w, j, n, x);
}

}  // namespace

extern "C" {

void nq_fc_process_blocks_avx2(const nq_fc_t *fc, const int16_t *input, int16_t *output,
                               nq_fc_block_sums_fn block_sums) {
    const nq_fc_param_t *p = fc->param;
    const size_t n = static_cast<size_t>(p->input_size);
    const size_t vector_part = n - n % 16;
    const bool accumulate = fc->accumulate != 0;
    int32_t i = 0;
    if (n == 1) {
        // Rows of one weight, eight to a load: an output layer of half a
        // million outputs over one cell is what a file of 1 MB holds.
        const __m256i x = _mm256_set1_epi32(input[0]);
        for (; i + kBlock <= p->output_size; i += kBlock) {
            const __m256i w = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p->weights + i)));
            store_block(_mm256_mullo_epi32(w, x), p->bias + i, accumulate, output + i);
        }
    }
    for (; i + kBlock <= p->output_size; i += kBlock) {
        const int8_t *w = p->weights + static_cast<size_t>(i) * n;
        // Rows narrower than sixteen inputs are their tails alone.
        __m256i total = _mm256_setzero_si256();
        if (vector_part > 0) {
            alignas(32) uint32_t lanes[kBlock * 8];
            block_sums(w, n, input, lanes);
            total = row_totals(lanes);
        }
        if (vector_part < n) {
            // Put together in registers: eight scalar stores read back as one
            // vector would stall on every block.
            const auto tail = [&](size_t r) { return static_cast<int>(tail_dot(w + r * n, vector_part, n, input)); };
            total = _mm256_add_epi32(total, _mm256_setr_epi32(tail(0), tail(1), tail(2), tail(3), tail(4), tail(5),
                                                              tail(6), tail(7)));
        }
        store_block(total, p->bias + i, accumulate, output + i);
    }
    for (; i < p->output_size; ++i) {
        const uint32_t acc = row_dot(p->weights + static_cast<size_t>(i) * n, n, input);
        output[i] = nq_fc_requantize(acc, p->bias[i], accumulate, accumulate ? output[i] : 0);
    }
}

void nq_fc_process_avx2(const nq_fc_t *fc, const int16_t *input, int16_t *output) {
    nq_fc_process_blocks_avx2(fc, input, output, block_sums_avx2);
}

}  // extern "C"
