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

// The rate an Opus stream is decoded at, given the rate its container
// states: 16000 Hz for a stated rate from 1 to 15999 Hz (a telephone
// recording at 8000 Hz, say), since the engine takes nothing lower; the stated
// rate when it is 16000, 24000 or 48000 Hz; else (0, no rate stated, among
// them) 48000 Hz. The Ogg Opus header only records the rate the encoder was
// fed (opusenc writes 44100 for CD-rate input, 0 for none), and Opus decodes
// any stream at any of libopus's five rates.
int32_t nq_opus_decoding_rate(int64_t stated_rate);

// Replaces *decoder (released when there is one) by a fresh libopus decoder
// at the given rate and channel count. OUT_OF_MEMORY when libopus cannot
// allocate it, INVALID_STATE when it refuses them; *decoder is NULL then.
nq_status_t nq_opus_decoder_renew(OpusDecoder **decoder, int32_t sample_rate, int32_t channels);

// Decodes at nq_opus_decoding_rate of the rate stated in the identification
// header, which is the reader's sample rate; 1 or 2 channels, else
// INVALID_ARGUMENT. A chained stream must keep the decoding rate and the
// channel count.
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
