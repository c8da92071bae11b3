// Log-mel filterbank: every frame_shift new 16 kHz samples become 40 int16
// Q10 log10 mel energies; normalisation shifts and scales them in place.
#ifndef NQ_ACOUSTIC_FILTERBANK_H
#define NQ_ACOUSTIC_FILTERBANK_H

#include <stdint.h>

#include "acoustic/stft.h"
#include "nq_quintra.h"
#include "util/memory.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NQ_FILTERBANK_NUM_BANDS 40

typedef struct nq_filterbank {
    nq_memory_t memory;
    int32_t frame_shift;      // 1..511
    int16_t previous_sample;  // pre-emphasis memory: last sample of the previous call
    nq_stft_t *stft;
} nq_filterbank_t;

// Filter i spans FFT bins edges[i] .. edges[i+2]-1 and peaks at edges[i+1].
extern const int16_t nq_filterbank_mel_bin_edges[NQ_FILTERBANK_NUM_BANDS + 2];
// Weight steps of the rising and falling sides, 1/width rounded to 7 decimals.
extern const float nq_filterbank_mel_rise[NQ_FILTERBANK_NUM_BANDS];
extern const float nq_filterbank_mel_fall[NQ_FILTERBANK_NUM_BANDS];

// Normalisation sets: means in Q10 log10, scales as Q10 factors. The engine
// set is what the engine applies to every frame; the default set is what a
// null table argument of nq_filterbank_normalize selects.
extern const int16_t nq_filterbank_engine_mean[NQ_FILTERBANK_NUM_BANDS];
extern const int16_t nq_filterbank_engine_scale[NQ_FILTERBANK_NUM_BANDS];
extern const int16_t nq_filterbank_default_mean[NQ_FILTERBANK_NUM_BANDS];
extern const int16_t nq_filterbank_default_scale[NQ_FILTERBANK_NUM_BANDS];

// INVALID_ARGUMENT for a frame shift outside 1..511.
nq_status_t nq_filterbank_init(nq_memory_t memory, int32_t frame_shift, nq_filterbank_t **out);
// Reads frame_shift samples, writes 40 features. SUCCESS or OUT_OF_MEMORY
// (then no feature is written).
nq_status_t nq_filterbank_compute(nq_filterbank_t *filterbank, const int16_t *pcm, int16_t *features);
// Back to the state after creation: as if preceded by silence.
void nq_filterbank_reset(nq_filterbank_t *filterbank);
void nq_filterbank_delete(nq_filterbank_t *filterbank);
// features[i] = sat16(((features[i] - mean[i]) * scale[i]) >> 10) for 40 bands;
// a null mean or scale selects the default table.
void nq_filterbank_normalize(int16_t *features, const int16_t *mean, const int16_t *scale);

#ifdef __cplusplus
}
#endif

#endif
