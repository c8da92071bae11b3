// Softmax from Q10 natural-log logits to Q31 probabilities.
#ifndef NQ_ACOUSTIC_SOFTMAX_H
#define NQ_ACOUSTIC_SOFTMAX_H

#include <stdint.h>

#include "nq_quintra.h"
#include "util/memory.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nq_softmax_t {
    nq_memory_t memory;
    int32_t size;  // >= 1
} nq_softmax_t;

nq_status_t nq_softmax_init(nq_memory_t memory, int32_t size, nq_softmax_t **out);
void nq_softmax_delete(nq_softmax_t *softmax);
// logits: int16[size] Q10; probabilities: int32[size] Q31, also the work area.
void nq_softmax_process(const nq_softmax_t *softmax, const int16_t *logits, int32_t *probabilities);

// The implementations behind nq_softmax_process, exposed so that tests can
// hold them to each other; the AVX2 one only when nq_cpu_detected_level()
// reaches NQ_CPU_AVX2.
void nq_softmax_process_scalar(const nq_softmax_t *softmax, const int16_t *logits, int32_t *probabilities);
void nq_softmax_process_avx2(const nq_softmax_t *softmax, const int16_t *logits, int32_t *probabilities);

#ifdef __cplusplus
}
#endif

#endif
