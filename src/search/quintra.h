// The engine behind the public nq_quintra_* operations: the front-end, the
// acoustic model, the decoding graph and the decoder of one model file, owned
// together and released in the reverse order of the fields.
#ifndef NQ_SEARCH_QUINTRA_H
#define NQ_SEARCH_QUINTRA_H

#include <stdint.h>

#include "acoustic/filterbank.h"
#include "acoustic/offline_token_classifier.h"
#include "nq_quintra.h"
#include "search/decoder.h"
#include "search/graph.h"
#include "util/memory.h"

#ifdef __cplusplus
extern "C" {
#endif

struct nq_quintra {
    nq_memory_t memory;
    nq_filterbank_t *filterbank;                  // frame shift 256
    nq_offline_token_classifier_param_t *params;  // the model file's acoustic section
    nq_offline_token_classifier_t *classifier;    // over params
    int16_t blank_penalty;                        // Q10 log10, taken off the blank's log-probability
    nq_graph_t *graph;
    // Null only after a reset that could not rebuild it; the next call creates
    // it again, so no call runs on a half-reset search.
    nq_decoder_t *decoder;
    // What the decoder is created with, kept for that re-creation.
    float beam;
    int32_t capacity;
    float weight_scale;
    // The graph's largest input label: the decoder reads the log-probability
    // vector at labels 0 to this one only.
    int32_t max_input_label;
};

// The creator with explicit tuning values: beam and weight_scale > 0 (not
// NaN), blank_penalty in log10 units (not NaN; stored in Q10 saturated to
// int16), capacity >= 1. Not exported from the shared library.
nq_status_t nq_quintra_init_internal(const char *model_path, float beam, float weight_scale, float blank_penalty,
                                     int32_t capacity, nq_quintra_t **out);

// 1024 * blank_penalty in single precision, saturated to int16, else
// truncated toward zero.
int16_t nq_quintra_blank_penalty_q10(float blank_penalty);

#ifdef __cplusplus
}
#endif

#endif
