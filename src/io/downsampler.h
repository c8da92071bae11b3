// Downsampler: the public nq_downsampler_* operations are declared in
// nq_quintra.h; this header adds the filter kernels and what tests need to
// reach them.
#ifndef NQ_IO_DOWNSAMPLER_H
#define NQ_IO_DOWNSAMPLER_H

#include <stdbool.h>
#include <stdint.h>

#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

// Filtered samples at chosen positions: for each of the count positions p
// (ascending, distinct), filtered[p] = the sum over j = 0 ... num_taps - 1 of
// taps[j] * signal[p - j], accumulated in single precision in that tap order,
// then saturated to 32767 / -32768 and otherwise truncated toward zero.
// signal[-num_taps + 1] must be readable. The scalar form is the reference.
void nq_downsampler_filter_scalar(const float *taps, int32_t num_taps, const float *signal, const int32_t *positions,
                                  int32_t count, int16_t *filtered);

// AVX2 twin, equal bit for bit. It reads the taps rounded up to a multiple of
// 8 (taps[num_taps ...] must be zeros) and therefore signal[-(that count) + 1].
void nq_downsampler_filter_avx2(const float *taps, int32_t num_taps, const float *signal, const int32_t *positions,
                                int32_t count, int16_t *filtered);

// Picks the kernel of one downsampler: the vector one (only when the CPU has
// AVX2; returns false otherwise) or the scalar one. Creation picks the vector
// kernel whenever it can.
bool nq_downsampler_use_vector_kernel(nq_downsampler_t *downsampler, bool vector);

// The normalised filter taps (2 * order of them, count in *num_taps).
const float *nq_downsampler_taps(const nq_downsampler_t *downsampler, int32_t *num_taps);

#ifdef __cplusplus
}
#endif

#endif
