// Online token classifier: the streaming twin of the offline one. A stack of
// one-directional recurrent layers, a fully connected output layer and a
// softmax, fed one feature step per call; the recurrent states carry from
// call to call until the caller resets them.
#ifndef NQ_ACOUSTIC_ONLINE_TOKEN_CLASSIFIER_H
#define NQ_ACOUSTIC_ONLINE_TOKEN_CLASSIFIER_H

#include <stdint.h>
#include <stdio.h>

#include "acoustic/fc.h"
#include "acoustic/language.h"
#include "acoustic/rnn.h"
#include "acoustic/softmax.h"
#include "nq_quintra.h"
#include "util/memory.h"

#ifdef __cplusplus
extern "C" {
#endif

// Every parameter record that a reader hands out is consistent: with
// H_l = layers[l]->recurrent->input_size, every gate block of layer l is 3H_l
// wide, layers[l]->input->input_size = H_(l-1) for l >= 1 and
// output->input_size = H_(L-1). The input width of a step is
// layers[0]->input->input_size.
typedef struct nq_online_token_classifier_param_t {
    int32_t num_layers;       // L > 0
    nq_rnn_param_t **layers;  // L layers, layer 0 first
    nq_fc_param_t *output;    // output_size is the token count n
    nq_language_t language;
} nq_online_token_classifier_param_t;

typedef struct nq_online_token_classifier_t {
    nq_memory_t memory;
    const nq_online_token_classifier_param_t *param;  // borrowed
    nq_rnn_t **layers;
    nq_fc_t *output;
    nq_softmax_t *softmax;
} nq_online_token_classifier_t;

// Stored form, little-endian: the bytes of tag and of version (no
// terminators), int32 header value, int32 L, L recurrent layers, the output
// layer, int32 language. Reads at the stream's position and leaves it just
// after the language code on success. Short read IO_ERROR; wrong tag or
// version, L <= 0, a bad size, an inconsistent model or an invalid language
// INVALID_ARGUMENT. A wrong version is logged, a wrong tag is not.
nq_status_t nq_online_token_classifier_param_load2(FILE *stream, const char *tag, const char *version,
                                                   int32_t *header_value, nq_online_token_classifier_param_t **out);
// Opens path, reads the stored form at its start, closes it.
nq_status_t nq_online_token_classifier_param_load(const char *path, const char *tag, const char *version,
                                                  int32_t *header_value, nq_online_token_classifier_param_t **out);
nq_status_t nq_online_token_classifier_param_serialize(const nq_online_token_classifier_param_t *param, const char *tag,
                                                       const char *version, int32_t header_value, const char *path);
void nq_online_token_classifier_param_delete(nq_online_token_classifier_param_t *param);

nq_status_t nq_online_token_classifier_init(nq_memory_t memory, const nq_online_token_classifier_param_t *param,
                                            nq_online_token_classifier_t **out);
void nq_online_token_classifier_delete(nq_online_token_classifier_t *classifier);
// One step: features holds layers[0]->input->input_size values, probabilities
// receives n Q31 values. A failure leaves the layers before the failing one
// advanced by this step; reset before reuse.
nq_status_t nq_online_token_classifier_process(nq_online_token_classifier_t *classifier, const int16_t *features,
                                               int32_t *probabilities);
// Every layer back to the zero state.
void nq_online_token_classifier_reset(nq_online_token_classifier_t *classifier);
nq_language_t nq_online_token_classifier_language(const nq_online_token_classifier_t *classifier);

#ifdef __cplusplus
}
#endif

#endif
