#include "util/fixed_math.h"

#include <algorithm>

#include "util/cpu.h"
#include "util/fixed_math_tables.h"

using namespace nq::tables;

namespace {

inline int16_t sigmoid_one(int16_t input) {
    // Clamp to [-8.0, 8128/1024]: 8128 = 127 * 64 keeps the positive half from
    // interpolating into the negative half of the table.
    const int32_t v = std::clamp<int32_t>(input, -8192, 8128);
    const int32_t a = v & 0x3FFF;  // low 14 bits index both halves directly
    const int32_t f = v & 63;
    return static_cast<int16_t>(((64 - f) * kSigmoid[a >> 6] + f * kSigmoid[(a + 63) >> 6]) >> 6);
}

}  // namespace

namespace {

// The element loops by instruction set; AVX-VNNI adds nothing to them.
using Elementwise = void (*)(int32_t, const int16_t *, int16_t *);
constexpr Elementwise kSigmoidKernels[NQ_CPU_NUM_LEVELS] = {nq_sigmoid_scalar, nq_sigmoid_avx2, nullptr};
constexpr Elementwise kTanhKernels[NQ_CPU_NUM_LEVELS] = {nq_tanh_scalar, nq_tanh_avx2, nullptr};

}  // namespace

extern "C" {

int nq_log10(int64_t x) {
    if (x <= 0) return -32768;
    auto u = static_cast<uint64_t>(x);
    int k;
    if (u >= (uint64_t{1} << 62)) {
        u >>= 1;
        k = -1;
    } else {
        k = __builtin_clzll(u) - 2;  // shifts that bring u into [2^61, 2^62)
        u <<= k;
    }
    const auto index = static_cast<int32_t>((u + (uint64_t{1} << 51)) >> 52) - 512;
    // The octave step is 308, not 308.25: callers rely on the exact values.
    return std::clamp<int32_t>(kLog10[index] - 308 * k, -32768, 32767);
}

int32_t nq_exp(int16_t x) {
    if (x == -32768) return 242;
    const int32_t b = std::clamp<int32_t>(-static_cast<int32_t>(x), 0, 16383);
    const int64_t p = static_cast<int64_t>(kExpFine[b & 127]) * kExpCoarse[b >> 7];
    return static_cast<int32_t>(std::min<int64_t>((p + (int64_t{1} << 30)) >> 31, INT32_MAX));
}

void nq_sigmoid_scalar(int32_t n, const int16_t *in, int16_t *out) {
    for (int32_t i = 0; i < n; ++i) out[i] = sigmoid_one(in[i]);
}

void nq_tanh_scalar(int32_t n, const int16_t *in, int16_t *out) {
    // tanh(x) = 2 sigmoid(2x) - 1
    for (int32_t i = 0; i < n; ++i) {
        const int16_t s = sigmoid_one(nq::saturate16(2 * static_cast<int32_t>(in[i])));
        out[i] = static_cast<int16_t>(std::max<int32_t>(2 * s - 32768, -32768));
    }
}

void nq_sigmoid(int32_t n, const int16_t *in, int16_t *out) {
    static const Elementwise kernel = nq::pick_kernel(kSigmoidKernels);
    if (n > 0) kernel(n, in, out);
}

void nq_tanh(int32_t n, const int16_t *in, int16_t *out) {
    static const Elementwise kernel = nq::pick_kernel(kTanhKernels);
    if (n > 0) kernel(n, in, out);
}

}  // extern "C"
