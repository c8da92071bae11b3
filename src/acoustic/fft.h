// 512-point real FFT in single precision with fixed twiddle tables.
#ifndef NQ_ACOUSTIC_FFT_H
#define NQ_ACOUSTIC_FFT_H

#include <stdint.h>

#include "nq_quintra.h"
#include "util/memory.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NQ_FFT_SIZE 512
#define NQ_FFT_NUM_BINS 257

// The transform size and its tables are fixed, so the object holds only the
// handle that its record and per-call work array come from.
typedef struct nq_fft {
    nq_memory_t memory;
} nq_fft_t;

// s[k] = sin(2*pi*k/512) rounded to 7 decimals, k = 0..383; cos(2*pi*k/512) is s[k + 128].
extern const float nq_fft_sine[384];

nq_status_t nq_fft_init(nq_memory_t memory, nq_fft_t **out);
// input: 512 real floats. output: 257 (re, im) pairs, bins 0..256. Bins 1..255
// hold the DFT divided by 256; bins 0 and 256 the DFT divided by 512.
nq_status_t nq_fft_compute(nq_fft_t *fft, const float *input, float *output);
void nq_fft_delete(nq_fft_t *fft);

#ifdef __cplusplus
}
#endif

#endif
