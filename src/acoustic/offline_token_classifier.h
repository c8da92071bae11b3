// Offline token classifier: bidirectional recurrent layers (the two directions
// summed), a fully connected output layer and a softmax, run over a whole
// utterance at once; and the model file's acoustic section that holds its
// parameters.
#ifndef NQ_ACOUSTIC_OFFLINE_TOKEN_CLASSIFIER_H
#define NQ_ACOUSTIC_OFFLINE_TOKEN_CLASSIFIER_H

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
// H_l = forward[l]->recurrent->input_size, every gate block of layer l is 3H_l
// wide, backward[l] has the widths of forward[l], forward[l]->input->input_size
// = H_(l-1) for l >= 1, and output->input_size = H_(L-1). The input width of
// a step is forward[0]->input->input_size.
typedef struct nq_offline_token_classifier_param_t {
    int32_t num_layers;         // L > 0
    nq_rnn_param_t **forward;   // L layers, run from the first step to the last
    nq_rnn_param_t **backward;  // L layers, run from the last step to the first
    nq_fc_param_t *output;      // output_size is the token count n
    nq_language_t language;
} nq_offline_token_classifier_param_t;

typedef struct nq_offline_token_classifier_t {
    nq_memory_t memory;
    const nq_offline_token_classifier_param_t *param;  // borrowed
    nq_rnn_t **forward;
    nq_rnn_t **backward;
    nq_fc_t *output;
    nq_softmax_t *softmax;
} nq_offline_token_classifier_t;

// The acoustic section (layout: docs/model-format.md), with the caller's tag
// and version in place of "quintra" and "1.0.0". Reads at the stream's
// position and leaves it just after the language code on success. Short read
// IO_ERROR; wrong tag or version, L <= 0, a bad size, an inconsistent model or
// an invalid language INVALID_ARGUMENT. Logs nothing.
nq_status_t nq_offline_token_classifier_param_load2(FILE *stream, const char *tag, const char *version,
                                                    int32_t *header_value, nq_offline_token_classifier_param_t **out);
// Opens path, reads the section at its start, closes it; bytes after the
// section are not read.
nq_status_t nq_offline_token_classifier_param_load(const char *path, const char *tag, const char *version,
                                                   int32_t *header_value, nq_offline_token_classifier_param_t **out);
// Writes a file holding exactly one acoustic section. New model files carry
// the header value 0.
nq_status_t nq_offline_token_classifier_param_serialize(const nq_offline_token_classifier_param_t *param,
                                                        const char *tag, const char *version, int32_t header_value,
                                                        const char *path);
void nq_offline_token_classifier_param_delete(nq_offline_token_classifier_param_t *param);

nq_status_t nq_offline_token_classifier_init(nq_memory_t memory, const nq_offline_token_classifier_param_t *param,
                                             nq_offline_token_classifier_t **out);
void nq_offline_token_classifier_delete(nq_offline_token_classifier_t *classifier);
// features: num_steps rows of forward[0]->input->input_size values;
// probabilities: num_steps rows of n Q31 values. Starts from zero recurrent
// states and leaves them zero on every exit. num_steps < 0 is INVALID_ARGUMENT.
nq_status_t nq_offline_token_classifier_process(nq_offline_token_classifier_t *classifier, const int16_t *features,
                                                int32_t num_steps, int32_t *probabilities);
// The two halves of process, for a caller that keeps only the recurrent
// layers' rows for the whole utterance and runs the output layer a step at a
// time. process_layers: rows receives num_steps rows of output->input_size
// values (the last recurrent layer's output); the same start and end states
// as process, and the same statuses; nothing is written for num_steps = 0.
// process_output: the output layer and the softmax on one such row, logits
// being n int16 values of scratch and probabilities receiving the n Q31
// values, exactly as process gives them for that step.
nq_status_t nq_offline_token_classifier_process_layers(nq_offline_token_classifier_t *classifier,
                                                       const int16_t *features, int32_t num_steps, int16_t *rows);
void nq_offline_token_classifier_process_output(const nq_offline_token_classifier_t *classifier, const int16_t *row,
                                                int16_t *logits, int32_t *probabilities);
nq_language_t nq_offline_token_classifier_language(const nq_offline_token_classifier_t *classifier);

#ifdef __cplusplus
}
#endif

#endif
