// AVX-VNNI inner loop of the fully connected step; equals
// nq_fc_process_scalar exactly. vpdpwssd multiplies int16 pairs and adds both
// products to the int32 accumulator in one instruction, replacing the AVX2
// loop's vpmaddwd + vpaddd. Its addition wraps modulo 2^32 (the saturating
// form is vpdpwssds, not used here), and a pair sum of int8 x int16 products
// is at most 2^23 in magnitude, so the accumulators hold exactly the wrapped
// sums of the scalar path.
//
// Widening the weights is then the other half of the work. vpmovsxbw and the
// multiply-adds share an execution port on the AMD Zen 5 cores this loop was
// tuned on, so two of the eight rows widen in-lane instead: vpunpck{l,h}bw of
// the weights with themselves puts each byte in the high half of a word, and
// vpsraw by 8 sign-extends it, on ports the multiply-adds do not use. The in-lane unpack
// takes bytes 0-7 with 16-23 and 8-15 with 24-31 of each 32-weight step; the
// inputs are paired the same way with vperm2i128, once per step for all rows.
#include <immintrin.h>

#include "acoustic/fc.h"

namespace {

inline __m256i widen16(const int8_t *w) {
    return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w)));
}

inline __m256i load16(const int16_t *x) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x)); }

// 32 inputs of one row, widened with vpmovsxbw.
inline __m256i step_move(__m256i s, const int8_t *row, __m256i x0, __m256i x1) {
    s = _mm256_dpwssd_avx_epi32(s, widen16(row), x0);
    return _mm256_dpwssd_avx_epi32(s, widen16(row + 16), x1);
}

// 32 inputs of one row, widened in-lane by unpack and shift.
inline __m256i step_unpack(__m256i s, const int8_t *row, __m256i x_low, __m256i x_high) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row));
    s = _mm256_dpwssd_avx_epi32(s, _mm256_srai_epi16(_mm256_unpacklo_epi8(v, v), 8), x_low);
    return _mm256_dpwssd_avx_epi32(s, _mm256_srai_epi16(_mm256_unpackhi_epi8(v, v), 8), x_high);
}

inline __m256i step16(__m256i s, const int8_t *row, __m256i x0) { return _mm256_dpwssd_avx_epi32(s, widen16(row), x0); }

// Eight rows, one accumulator each; six rows widen with vpmovsxbw, two with
// unpack and shift, which measured fastest. The accumulators are named and
// pinned to registers at the end of each step: GCC otherwise keeps them in
// memory or copies them every turn.
void block_sums_avxvnni(const int8_t *w, size_t n, const int16_t *x, uint32_t *lanes) {
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
    size_t j = 0;
    for (; j + 32 <= n; j += 32) {
        const __m256i x0 = load16(x + j), x1 = load16(x + j + 16);
        const __m256i x_low = _mm256_permute2x128_si256(x0, x1, 0x20);   // inputs 0-7, 16-23
        const __m256i x_high = _mm256_permute2x128_si256(x0, x1, 0x31);  // inputs 8-15, 24-31
        const int8_t *p = w + j;
        s0 = step_move(s0, p, x0, x1);
        s1 = step_move(s1, p + n, x0, x1);
        s2 = step_move(s2, p + 2 * n, x0, x1);
        s3 = step_move(s3, p + 3 * n, x0, x1);
        s4 = step_move(s4, p + 4 * n, x0, x1);
        s5 = step_move(s5, p + 5 * n, x0, x1);
        s6 = step_unpack(s6, p + 6 * n, x_low, x_high);
        s7 = step_unpack(s7, p + 7 * n, x_low, x_high);
        asm("" : "+x"(s0), "+x"(s1), "+x"(s2), "+x"(s3), "+x"(s4), "+x"(s5), "+x"(s6), "+x"(s7));
    }
    if (j + 16 <= n) {
        const __m256i x0 = load16(x + j);
        const int8_t *p = w + j;
        s0 = step16(s0, p, x0);
        s1 = step16(s1, p + n, x0);
        s2 = step16(s2, p + 2 * n, x0);
        s3 = step16(s3, p + 3 * n, x0);
        s4 = step16(s4, p + 4 * n, x0);
        s5 = step16(s5, p + 5 * n, x0);
        s6 = step16(s6, p + 6 * n, x0);
        s7 = step16(s7, p + 7 * n, x0);
    }
    auto *out = reinterpret_cast<__m256i *>(lanes);
    out[0] = s0, out[1] = s1, out[2] = s2, out[3] = s3;
    out[4] = s4, out[5] = s5, out[6] = s6, out[7] = s7;
}

}  // namespace

extern "C" void nq_fc_process_avxvnni(const nq_fc_t *fc, const int16_t *input, int16_t *output) {
    nq_fc_process_blocks_avx2(fc, input, output, block_sums_avxvnni);
}
