/*
 * Implements one fixed-point recurrent layer. The parameter record pairs two fully connected
 * layers, and the layer object adds the hidden and cell state. Each process call builds the three
 * gate blocks from the input and the previous hidden state, updates the cell, and derives the new
 * hidden state, which it keeps for the next call. Reset zeroes both state arrays. The hidden width
 * H always comes from the recurrent layer's input size.
 */
#include "acoustic/rnn.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "util/fixed_math.h"
#include "util/owned.h"

namespace {

using OwnedRnnParam = nq::Owned<nq_rnn_param_t, nq_rnn_param_delete>;
using OwnedRnn = nq::Owned<nq_rnn_t, nq_rnn_delete>;

}  // namespace

extern "C" {

nq_status_t nq_rnn_param_load(FILE *stream, nq_rnn_param_t **out) {
    *out = nullptr;
    OwnedRnnParam param(static_cast<nq_rnn_param_t *>(std::calloc(1, sizeof(nq_rnn_param_t))));
    if (!param) return NQ_STATUS_OUT_OF_MEMORY;
    // The input layer is read before the recurrent one, the same order in which serialize writes
    // them.
    nq_status_t status = nq_fc_param_load(stream, &param->input);
    if (status != NQ_STATUS_SUCCESS) return status;
    status = nq_fc_param_load(stream, &param->recurrent);
    if (status != NQ_STATUS_SUCCESS) return status;
    *out = param.release();
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_rnn_param_serialize(const nq_rnn_param_t *param, FILE *stream) {
    const nq_status_t status = nq_fc_param_serialize(param->input, stream);
    if (status != NQ_STATUS_SUCCESS) return status;
    return nq_fc_param_serialize(param->recurrent, stream);
}

void nq_rnn_param_delete(nq_rnn_param_t *param) {
    if (!param) return;
    nq_fc_param_delete(param->recurrent);
    nq_fc_param_delete(param->input);
    std::free(param);
}

nq_status_t nq_rnn_init(nq_memory_t memory, const nq_rnn_param_t *param, nq_rnn_t **out) {
    *out = nullptr;
    OwnedRnn rnn(static_cast<nq_rnn_t *>(nq_memory_allocate(memory, sizeof(nq_rnn_t), true)));
    if (!rnn) return NQ_STATUS_OUT_OF_MEMORY;
    rnn->memory = memory;
    rnn->param = param;
    // Hidden and cell are zeroed at allocation, so a new layer starts in the same state that reset
    // gives.
    const uint64_t state_bytes = static_cast<uint64_t>(param->recurrent->input_size) * sizeof(int16_t);
    rnn->hidden = static_cast<int16_t *>(nq_memory_allocate(memory, state_bytes, true));
    if (!rnn->hidden) return NQ_STATUS_OUT_OF_MEMORY;
    rnn->cell = static_cast<int16_t *>(nq_memory_allocate(memory, state_bytes, true));
    if (!rnn->cell) return NQ_STATUS_OUT_OF_MEMORY;
    nq_status_t status = nq_fc_init(memory, param->input, false, &rnn->input);
    if (status != NQ_STATUS_SUCCESS) return status;
    status = nq_fc_init(memory, param->recurrent, true, &rnn->recurrent);
    if (status != NQ_STATUS_SUCCESS) return status;
    *out = rnn.release();
    return NQ_STATUS_SUCCESS;
}

void nq_rnn_delete(nq_rnn_t *rnn) {
    if (!rnn) return;
    nq_fc_delete(rnn->recurrent);
    nq_fc_delete(rnn->input);
    nq_memory_free(rnn->memory, rnn->cell);
    nq_memory_free(rnn->memory, rnn->hidden);
    nq_memory_free(rnn->memory, rnn);
}

nq_status_t nq_rnn_process(nq_rnn_t *rnn, const int16_t *x, int16_t *output) {
    const int32_t h = rnn->param->recurrent->input_size;
    const size_t width = static_cast<size_t>(h);
    auto *g = static_cast<int16_t *>(nq_memory_allocate(rnn->memory, 3 * width * sizeof(int16_t), true));
    if (!g) return NQ_STATUS_OUT_OF_MEMORY;
    int16_t *z = g;
    int16_t *u = g + width;
    int16_t *o = g + 2 * width;

    // The input layer, built without accumulate, writes the gate row. The recurrent layer, built
    // with it, adds the old hidden state's contribution on top, so this order is required.
    nq_fc_process(rnn->input, x, g);
    nq_fc_process(rnn->recurrent, rnn->hidden, g);
    nq_sigmoid(h, z, z);
    nq_tanh(h, u, u);
    nq_sigmoid(h, o, o);

    for (size_t j = 0; j < width; ++j) {
        // The keep factor is 32767 - z (Q15 has no 1.0).
        const int32_t keep = ((32767 - z[j]) * rnn->cell[j] + 16384) >> 15;
        // z and u are both Q15, so their product is Q30, and the shift by 20 with the half step
        // 2^19 rounds it to Q10. z = 16384 and u = 32767 give 512, so the cell above becomes 1024.
        const int32_t add = (z[j] * u[j] + 524288) >> 20;
        rnn->cell[j] = nq::saturate16(keep + add);
    }
    // x is not read past this point, so output may share its array.
    nq_tanh(h, rnn->cell, output);
    for (size_t j = 0; j < width; ++j) {
        // |o * tanh| < 2^30, so the result lies within -1024..1024.
        output[j] = static_cast<int16_t>((o[j] * output[j] + 524288) >> 20);
    }
    // The new hidden state is saved only after the recurrent layer has read the old one, and the
    // next call feeds it back in.
    std::memcpy(rnn->hidden, output, width * sizeof(int16_t));
    nq_memory_free(rnn->memory, g);
    return NQ_STATUS_SUCCESS;
}

void nq_rnn_reset(nq_rnn_t *rnn) {
    const size_t bytes = static_cast<size_t>(rnn->param->recurrent->input_size) * sizeof(int16_t);
    std::memset(rnn->hidden, 0, bytes);
    std::memset(rnn->cell, 0, bytes);
}

}  // extern "C"
