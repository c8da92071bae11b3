// Downsampler: the public nq_downsampler_* operations are declared in
// nq_quintra.h; this header adds the filter kernels and what tests need to
// reach them.
#ifndef NQ_IO_DOWNSAMPLER_H
#define NQ_IO_DOWNSAMPLER_H

#include <stdint.h>

#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

// The history and the filtered scratch never hold more than this many
// samples; an input chunk is at most this long, less what it carries over.
#define NQ_DOWNSAMPLER_CHUNK_CAPACITY 2048

// Filtered samples at chosen positions: for each of the count positions p
// (ascending, distinct), filtered[p] = the sum over j = 0 ... num_taps - 1 of
// taps[j] * signal[p - j], accumulated in single precision in that tap order,
// then saturated to 32767 / -32768 and otherwise truncated toward zero.
// signal[-num_taps + 1] must be readable. The scalar form is the reference.
typedef void (*nq_downsampler_filter_fn)(const float *taps, int32_t num_taps, const float *signal,
                                         const int32_t *positions, int32_t count, int16_t *filtered);
void nq_downsampler_filter_scalar(const float *taps, int32_t num_taps, const float *signal, const int32_t *positions,
                                  int32_t count, int16_t *filtered);

// AVX2 twin, equal bit for bit; only when nq_cpu_detected_level() is at least
// NQ_CPU_AVX2. It reads the taps rounded up to a multiple of 8
// (taps[num_taps ...] must be zeros) and therefore signal[-(that count) + 1].
void nq_downsampler_filter_avx2(const float *taps, int32_t num_taps, const float *signal, const int32_t *positions,
                                int32_t count, int16_t *filtered);

// nq_downsampler_process with a chosen filter kernel, so that tests and
// benchmarks can run each one; nq_downsampler_process uses the kernel picked
// for this CPU.
int32_t nq_downsampler_process_with(nq_downsampler_t *downsampler, const int16_t *input, int32_t n, int16_t *output,
                                    nq_downsampler_filter_fn filter);

// The normalised filter taps (2 * order of them, count in *num_taps).
const float *nq_downsampler_taps(const nq_downsampler_t *downsampler, int32_t *num_taps);

#ifdef __cplusplus
}
#endif

#endif
