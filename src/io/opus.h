// Ogg Opus reader (reader contract of reader.h) and the Opus packet decoder
// that the Ogg and WebM readers share.
#ifndef NQ_IO_OPUS_H
#define NQ_IO_OPUS_H

#include <ogg/ogg.h>
#include <opus.h>
#include <stdint.h>

#include "io/reader.h"
#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

// Largest frame count of one Opus packet (120 ms at 48000 Hz).
#define NQ_OPUS_MAX_FRAMES 5760

typedef struct nq_opus nq_opus_t;

// Decodes one packet (its packet and bytes fields) with at most
// NQ_OPUS_MAX_FRAMES frames into scratch (room for 2 * NQ_OPUS_MAX_FRAMES) and
// writes the frames to mono: copied for channels == 1, otherwise the two
// channels averaged (the sum halved toward zero). IO_ERROR when libopus refuses
// the packet, nothing written then.
nq_status_t nq_opus_read_packet(OpusDecoder *decoder, const ogg_packet *packet, int32_t channels, int16_t *mono,
                                int16_t *scratch, int32_t *count);

// Replaces *decoder (released when there is one) by a fresh libopus decoder
// at the given rate and channel count. INVALID_STATE when libopus refuses
// them; *decoder is NULL then.
nq_status_t nq_opus_decoder_renew(OpusDecoder **decoder, int32_t sample_rate, int32_t channels);

// Decodes at the rate stated in the identification header (8000, 12000, 16000,
// 24000 or 48000 Hz, else INVALID_STATE); 1 or 2 channels, else
// INVALID_ARGUMENT. A chained stream must keep the rate and channel count.
nq_status_t nq_opus_init(const char *path, nq_opus_t **out);
void nq_opus_delete(nq_opus_t *reader);
int32_t nq_opus_num_samples(const nq_opus_t *reader);
int32_t nq_opus_num_channels(const nq_opus_t *reader);
int32_t nq_opus_sample_rate(const nq_opus_t *reader);
nq_status_t nq_opus_read(nq_opus_t *reader, int32_t n, int16_t *pcm);

extern const nq_reader_t nq_opus_reader;

#ifdef __cplusplus
}
#endif

#endif
