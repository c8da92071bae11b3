// WAV and FLAC readers over libsndfile, members of the frame-reader family
// (frame_reader.h) with the MP3 reader. Each fulfils the reader contract of
// reader.h and delivers mono 16-bit samples, averaging the two channels of a
// stereo file (the sum halved toward zero). Files with other channel counts
// are refused.
#ifndef NQ_IO_SNDFILE_READER_H
#define NQ_IO_SNDFILE_READER_H

#include <stdint.h>

#include "io/reader.h"
#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nq_wav nq_wav_t;
typedef struct nq_flac nq_flac_t;

// A file that cannot be opened, or that is no WAV file, is INVALID_ARGUMENT;
// so are a data chunk without frames and channel counts other than 1 or 2. A
// data chunk stating more bytes than the file holds is cut to the frames present.
nq_status_t nq_wav_init(const char *path, nq_wav_t **out);
void nq_wav_delete(nq_wav_t *reader);
int32_t nq_wav_num_samples(const nq_wav_t *reader);
int32_t nq_wav_num_channels(const nq_wav_t *reader);
int32_t nq_wav_sample_rate(const nq_wav_t *reader);
nq_status_t nq_wav_read(nq_wav_t *reader, int32_t n, int16_t *pcm);

// A file that cannot be opened, or that is no FLAC file, is INVALID_ARGUMENT;
// so are channel counts other than 1 or 2. A stream stating 0 samples (an
// unknown length) is measured by decoding it at open; one that holds none is
// INVALID_ARGUMENT then. Any other stated length is trusted at open; a file
// cut short ends where its whole frames end: the read whose decoding stops
// before the stated length writes what was decoded and is STOP_ITERATION, and
// num_samples is from then on the number delivered. libsndfile reports a
// frame damaged midway as it reports a cut, so such a file ends at the damage
// too; only a file that cannot be read stays IO_ERROR.
nq_status_t nq_flac_init(const char *path, nq_flac_t **out);
void nq_flac_delete(nq_flac_t *reader);
int32_t nq_flac_num_samples(const nq_flac_t *reader);
int32_t nq_flac_num_channels(const nq_flac_t *reader);
int32_t nq_flac_sample_rate(const nq_flac_t *reader);
nq_status_t nq_flac_read(nq_flac_t *reader, int32_t n, int16_t *pcm);

extern const nq_reader_t nq_wav_reader;
extern const nq_reader_t nq_flac_reader;

#ifdef __cplusplus
}
#endif

#endif
