// Audio-file layer: turns the path of an audio file into mono 16-bit samples
// at 16000 Hz. The format is recognised from the file's first 35 bytes (never
// from its name), the matching reader is bound through the reader contract,
// and a file at another rate gets a downsampler of order 50 behind its reader.
//
// Calling order: init, num_samples before the first read, reads, delete. There
// is no seeking: a file is read once from its start.
#ifndef NQ_IO_AUDIO_FILE_H
#define NQ_IO_AUDIO_FILE_H

#include <stdbool.h>
#include <stdint.h>

#include "io/reader.h"
#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t nq_audio_format_t;

#define NQ_AUDIO_FORMAT_UNKNOWN 0
#define NQ_AUDIO_FORMAT_FLAC 1
#define NQ_AUDIO_FORMAT_MP3 2
#define NQ_AUDIO_FORMAT_OPUS 3
#define NQ_AUDIO_FORMAT_VORBIS 4
#define NQ_AUDIO_FORMAT_WAV 5
#define NQ_AUDIO_FORMAT_WEBM 6

// Order of the downsampler put behind readers whose rate is not 16000 Hz.
#define NQ_AUDIO_FILE_DOWNSAMPLER_ORDER 50
// Input samples read and resampled per pass.
#define NQ_AUDIO_FILE_BUFFER_SIZE 1024

typedef struct nq_audio_file {
    nq_audio_format_t format;
    void *reader;                   // owned, released through ops
    const nq_reader_t *ops;         // the format's reader operations
    int16_t *buffer;                // owned, NQ_AUDIO_FILE_BUFFER_SIZE samples; only when resampling
    nq_downsampler_t *downsampler;  // owned; only when the file's rate is not 16000 Hz
    // Only when resampling: what the reads have taken from the reader and
    // written, and whether the reader's stream has ended before its stated
    // length (STOP_ITERATION), which makes `delivered` the file's length.
    int32_t consumed;
    int32_t delivered;
    bool ended;
} nq_audio_file_t;

// SUCCESS with the format's code (NQ_AUDIO_FORMAT_UNKNOWN when no rule
// matches); IO_ERROR when the file cannot be opened (a path that does not
// exist) or holds fewer than 35 bytes; INVALID_ARGUMENT, before anything is
// read, when the path opens as something other than a regular file (a pipe
// such as /dev/stdin, a character device, a directory). *format is
// NQ_AUDIO_FORMAT_UNKNOWN on every failure.
nq_status_t nq_audio_file_get_format(const char *path, nq_audio_format_t *format);

// The recognition's failure (so INVALID_ARGUMENT for a path that is no
// regular file, checked once here before any reader opens it; IO_ERROR for
// one that does not exist), INVALID_ARGUMENT for an unrecognised format, the
// reader's failure, or the downsampler's (INVALID_ARGUMENT for a file below
// 16000 Hz); OUT_OF_MEMORY. *out is NULL on every failure.
nq_status_t nq_audio_file_init(const char *path, nq_audio_file_t **out);

// Number of 16000 Hz samples the file delivers: the reader's count, or for a
// resampled file nq_audio_file_resampled_length of it. After a read has
// returned STOP_ITERATION: the number the reads delivered in total.
int32_t nq_audio_file_num_samples(const nq_audio_file_t *file);
int32_t nq_audio_file_num_channels(const nq_audio_file_t *file);
// The file's own rate, not 16000.
int32_t nq_audio_file_sample_rate(const nq_audio_file_t *file);

// Writes the next n mono samples at 16000 Hz. A failing reader's status is
// returned at once, the samples before that point written. A stream that ends
// before the length the file states (a FLAC file cut short) gives
// STOP_ITERATION with every sample it held written, resampled ones included;
// num_samples then says how many the reads delivered.
nq_status_t nq_audio_file_read(nq_audio_file_t *file, int32_t n, int16_t *pcm);

// Reads the whole file from where the reads stand into a new malloc'ed
// buffer (*samples, released with free) of *count samples. The buffer grows
// as the samples arrive, never beyond num_samples, so what is asked follows
// what the stream holds, not what it states. A stream that ends early gives
// what it held. INVALID_ARGUMENT when the file yields no samples; IO_ERROR
// for any failing read (whatever the reader's own status); OUT_OF_MEMORY
// when the buffer cannot grow. On failure *samples is NULL and *count 0.
nq_status_t nq_audio_file_read_all(nq_audio_file_t *file, int16_t **samples, int32_t *count);

void nq_audio_file_delete(nq_audio_file_t *file);

// "UNKNOWN", "FLAC", "MP3", "OPUS (Ogg)", "VORBIS (Ogg)", "WAV", "WEBM"; NULL
// for any other code.
const char *nq_audio_format_to_string(nq_audio_format_t format);

// floor(count / R) - 2 in double precision, R = sample_rate / 16000 divided in
// single precision as the downsampler does: never more than a fresh
// downsampler yields from count input samples, floor((count - 1) / R).
int32_t nq_audio_file_resampled_length(int32_t count, int32_t sample_rate);

#ifdef __cplusplus
}
#endif

#endif
