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

#ifdef __cplusplus
}
#endif

#endif
