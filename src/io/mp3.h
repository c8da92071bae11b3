// MP3 reader over libmpg123, a member of the frame-reader family
// (frame_reader.h) with the WAV and FLAC readers: it fulfils the reader
// contract of reader.h and delivers mono 16-bit samples, averaging the two
// channels of a stereo stream (the sum halved toward zero).
//
// MPEG audio states no length that can be trusted (a VBR file without a
// Xing/Info tag has none at all), so the stream is decoded once at open to
// count its samples, to its real end, then opened again for the reads.
#ifndef NQ_IO_MP3_H
#define NQ_IO_MP3_H

#include <stdint.h>

#include "io/reader.h"
#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nq_mp3 nq_mp3_t;

// A file that cannot be opened, or that does not begin (after any ID3v2 tags)
// with an MPEG audio frame header, is IO_ERROR; a stream without samples is
// INVALID_ARGUMENT.
nq_status_t nq_mp3_init(const char *path, nq_mp3_t **out);
void nq_mp3_delete(nq_mp3_t *reader);
int32_t nq_mp3_num_samples(const nq_mp3_t *reader);
int32_t nq_mp3_num_channels(const nq_mp3_t *reader);
int32_t nq_mp3_sample_rate(const nq_mp3_t *reader);
nq_status_t nq_mp3_read(nq_mp3_t *reader, int32_t n, int16_t *pcm);

extern const nq_reader_t nq_mp3_reader;

#ifdef __cplusplus
}
#endif

#endif
