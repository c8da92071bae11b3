// Recurrent layer: a long short-term memory cell with a coupled update gate
// (the cell keeps the fraction 1 - z), in fixed point, and its stored
// parameters.
#ifndef NQ_ACOUSTIC_RNN_H
#define NQ_ACOUSTIC_RNN_H

#include <stdint.h>
#include <stdio.h>

#include "acoustic/fc.h"
#include "nq_quintra.h"
#include "util/memory.h"

#ifdef __cplusplus
extern "C" {
#endif

// Gate rows: 3H values in three blocks of H: update gate z (sigmoid), candidate
// u (tanh), output gate o (sigmoid).
typedef struct nq_rnn_param_t {
    nq_fc_param_t *input;      // layer input -> 3H gates
    nq_fc_param_t *recurrent;  // previous hidden state (H) -> 3H gates; H = recurrent->input_size
} nq_rnn_param_t;

typedef struct nq_rnn_t {
    nq_memory_t memory;
    const nq_rnn_param_t *param;  // borrowed
    int16_t *hidden;              // H values, Q10
    int16_t *cell;                // H values, Q10
    nq_fc_t *input;               // accumulate off
    nq_fc_t *recurrent;           // accumulate on
} nq_rnn_t;

// Stored layout: the input layer's stored parameters, then the recurrent
// layer's (docs/model-format.md). The widths are not compared here.
nq_status_t nq_rnn_param_load(FILE *stream, nq_rnn_param_t **out);
nq_status_t nq_rnn_param_serialize(const nq_rnn_param_t *param, FILE *stream);
void nq_rnn_param_delete(nq_rnn_param_t *param);

// The layer relies on a consistent parameter record (both gate blocks 3H wide).
nq_status_t nq_rnn_init(nq_memory_t memory, const nq_rnn_param_t *param, nq_rnn_t **out);
void nq_rnn_delete(nq_rnn_t *rnn);
// One step: x holds param->input->input_size values, output receives H values
// and may be the same array as x. OUT_OF_MEMORY leaves the state untouched.
nq_status_t nq_rnn_process(nq_rnn_t *rnn, const int16_t *x, int16_t *output);
void nq_rnn_reset(nq_rnn_t *rnn);

#ifdef __cplusplus
}
#endif

#endif
