// Short-time power spectrum: 512-sample Hann-windowed frames advanced by
// frame_shift samples, each frame's power in bins 0..256.
#ifndef NQ_ACOUSTIC_STFT_H
#define NQ_ACOUSTIC_STFT_H

#include <stdint.h>

#include "acoustic/fft.h"
#include "nq_quintra.h"
#include "util/memory.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nq_stft {
    nq_memory_t memory;
    int32_t frame_shift;  // 1..511
    float *overlap;       // the last 512 - frame_shift samples of the stream
    nq_fft_t *fft;
} nq_stft_t;

// First half of a symmetric 512-point Hann window, 0.5 - 0.5*cos(2*pi*n/511)
// rounded to 7 decimals; the second half mirrors it.
extern const float nq_stft_hann_window[256];

// INVALID_ARGUMENT for a frame shift outside 1..511.
nq_status_t nq_stft_init(nq_memory_t memory, int32_t frame_shift, nq_stft_t **out);
// samples: frame_shift floats continuing the stream; power: 257 floats.
nq_status_t nq_stft_compute(nq_stft_t *stft, const float *samples, float *power);
void nq_stft_reset(nq_stft_t *stft);
void nq_stft_delete(nq_stft_t *stft);

#ifdef __cplusplus
}
#endif

#endif
