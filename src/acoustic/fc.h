// Fully connected layer in fixed point (int8 Q7 weights and biases, int16 Q10
// values) and its stored parameters.
#ifndef NQ_ACOUSTIC_FC_H
#define NQ_ACOUSTIC_FC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "nq_quintra.h"
#include "util/cursor.h"
#include "util/memory.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nq_fc_param_t {
    int32_t input_size;   // > 0
    int32_t output_size;  // > 0; input_size * output_size <= INT32_MAX
    int8_t *weights;      // output_size rows of input_size values, row i for output i
    int8_t *bias;         // output_size values
} nq_fc_param_t;

typedef struct nq_fc_t {
    nq_memory_t memory;
    const nq_fc_param_t *param;  // borrowed
    uint8_t accumulate;          // add to what the output already holds
} nq_fc_t;

// Both arrays zeroed.
nq_status_t nq_fc_param_init(int32_t input_size, int32_t output_size, nq_fc_param_t **out);
void nq_fc_param_delete(nq_fc_param_t *param);

// Stored layout: docs/model-format.md, "Fully connected layer" (sizes, biases,
// then the weights row by row). Short read IO_ERROR; a size <= 0, or sizes whose product exceeds INT32_MAX,
// INVALID_ARGUMENT.
nq_status_t nq_fc_param_load(FILE *stream, nq_fc_param_t **out);
// The same, with an output_size above max_output_size INVALID_ARGUMENT as soon
// as the size is read, before anything is allocated for the layer.
nq_status_t nq_fc_param_load_at_most(FILE *stream, int32_t max_output_size, nq_fc_param_t **out);
// The same layout from memory. The cursor bounds what may be read: a layout
// that does not fit in what remains is IO_ERROR. The cursor moves past the
// layout on success only.
nq_status_t nq_fc_param_load_buffer(nq_cursor_t *cursor, nq_fc_param_t **out);
// One write of the whole layout.
nq_status_t nq_fc_param_serialize(const nq_fc_param_t *param, FILE *stream);
// A new malloc'ed buffer holding the layout; *size receives its byte count.
nq_status_t nq_fc_param_serialize_buffer(const nq_fc_param_t *param, uint64_t *size, uint8_t **out);
// 1 when sizes, weights and biases are all equal, else 0.
int nq_fc_param_is_equal(const nq_fc_param_t *a, const nq_fc_param_t *b);

nq_status_t nq_fc_init(nq_memory_t memory, const nq_fc_param_t *param, bool accumulate, nq_fc_t **out);
void nq_fc_delete(nq_fc_t *fc);
// input: int16[input_size]; output: int16[output_size], read first when
// accumulate is set. The two must not overlap.
void nq_fc_process(const nq_fc_t *fc, const int16_t *input, int16_t *output);

// The implementations behind nq_fc_process, exposed so that tests can hold
// them to each other. Each may only be called when nq_cpu_detected_level()
// reaches its instruction set (NQ_CPU_AVX2, NQ_CPU_AVXVNNI).
void nq_fc_process_scalar(const nq_fc_t *fc, const int16_t *input, int16_t *output);
void nq_fc_process_avx2(const nq_fc_t *fc, const int16_t *input, int16_t *output);
void nq_fc_process_avxvnni(const nq_fc_t *fc, const int16_t *input, int16_t *output);

// An x86-64 inner loop: the dot products of eight consecutive rows (n weights
// each, row r at weights + r*n) with x over the first n - n % 16 inputs,
// wrapped to 32 bits and left as eight partial sums per row: lanes[8*r + k]
// for k = 0..7 (lanes is 32-byte aligned). The sums of a row's lanes, plus
// its last n % 16 products, give the row's dot product.
typedef void (*nq_fc_block_sums_fn)(const int8_t *weights, size_t n, const int16_t *x, uint32_t *lanes);
// The fully connected step around such an inner loop: rows in blocks of eight,
// the rows left over one at a time, requantisation in vectors. Needs AVX2.
void nq_fc_process_blocks_avx2(const nq_fc_t *fc, const int16_t *input, int16_t *output,
                               nq_fc_block_sums_fn block_sums);

// Turns a row's dot product (Q17, wrapped to 32 bits) into the stored Q10
// value: bias brought to Q17, rounded half up, shifted to Q10, the previous
// output added when accumulating, then one saturation to 16 bits. The sum is
// formed in unsigned arithmetic so that it wraps instead of overflowing.
static inline int16_t nq_fc_requantize(uint32_t acc, int8_t bias, bool accumulate, int16_t previous) {
    const uint32_t sum = acc + (uint32_t)((int32_t)bias * 1024) + 64u;
    int32_t v = (int32_t)sum >> 7;
    if (accumulate) v += previous;
    if (v > 32767) v = 32767;
    if (v < -32768) v = -32768;
    return (int16_t)v;
}

#ifdef __cplusplus
}
#endif

#endif
