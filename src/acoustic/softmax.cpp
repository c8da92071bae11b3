/*
 * Turns Q10 logits into Q31 probabilities. It subtracts the largest logit, takes nq_exp of each
 * difference, and scales the results by the inverse of their sum. The exported entry point runs
 * whichever kernel the CPU level selects.
 */
#include "acoustic/softmax.h"

#include <algorithm>

#include "util/cpu.h"
#include "util/fixed_math.h"

namespace {

using Kernel = void (*)(const nq_softmax_t *, const int16_t *, int32_t *);
constexpr Kernel kKernels[NQ_CPU_NUM_LEVELS] = {nq_softmax_process_scalar, nq_softmax_process_avx2, nullptr};

}  // namespace

extern "C" {

nq_status_t nq_softmax_init(nq_memory_t memory, int32_t size, nq_softmax_t **out) {
    *out = nullptr;
    if (size < 1) return NQ_STATUS_INVALID_ARGUMENT;
    auto *softmax = static_cast<nq_softmax_t *>(nq_memory_allocate(memory, sizeof(nq_softmax_t), true));
    if (!softmax) return NQ_STATUS_OUT_OF_MEMORY;
    softmax->memory = memory;
    softmax->size = size;
    *out = softmax;
    return NQ_STATUS_SUCCESS;
}

void nq_softmax_delete(nq_softmax_t *softmax) {
    if (softmax) nq_memory_free(softmax->memory, softmax);
}

void nq_softmax_process_scalar(const nq_softmax_t *softmax, const int16_t *logits, int32_t *probabilities) {
    const int32_t n = softmax->size;
    const int32_t top = *std::max_element(logits, logits + n);
    // Every exponent is <= 0 and the largest is exactly 0, so the sum is > 0.
    int64_t sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        // Differences can reach -65535, so they are clamped to fit int16.
        const int32_t shifted = std::max<int32_t>(logits[i] - top, -32768);
        probabilities[i] = nq_exp(static_cast<int16_t>(shifted));
        sum += probabilities[i];
    }
    // scale is 2^62 / sum, so (scale * p) >> 31 is p / sum in Q31; two equal logits give about
    // 2^30, one half. Capping scale at INT32_MAX keeps scale * p below 2^62.
    const int64_t scale = std::min<int64_t>((int64_t{1} << 62) / sum, INT32_MAX);
    for (int32_t i = 0; i < n; ++i) {
        probabilities[i] =
            static_cast<int32_t>(std::min<int64_t>((scale * probabilities[i] + (int64_t{1} << 30)) >> 31, INT32_MAX));
    }
}

void nq_softmax_process(const nq_softmax_t *softmax, const int16_t *logits, int32_t *probabilities) {
    // The kernel is picked once, on the first call, and kept from then on.
    static const Kernel kernel = nq::pick_kernel(kKernels);
    kernel(softmax, logits, probabilities);
}

}  // extern "C"
