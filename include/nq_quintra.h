/*
 * libnq_quintra: offline speech-to-text engine.
 *
 * Public interface. Valid C and C++; every function has C linkage.
 * Buffers and strings handed to the caller are released with free().
 */
#ifndef NQ_QUINTRA_H
#define NQ_QUINTRA_H

#include <stdint.h>

#if defined(_WIN32)
#define NQ_API __declspec(dllexport)
#elif defined(__GNUC__)
#define NQ_API __attribute__((visibility("default")))
#else
#define NQ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status of every operation that can fail. */
typedef enum {
    NQ_STATUS_SUCCESS = 0,
    NQ_STATUS_OUT_OF_MEMORY = 1,
    NQ_STATUS_IO_ERROR = 2,
    NQ_STATUS_INVALID_ARGUMENT = 3,
    NQ_STATUS_STOP_ITERATION = 4,
    NQ_STATUS_KEY_ERROR = 5,
    NQ_STATUS_INVALID_STATE = 6,
    NQ_STATUS_RUNTIME_ERROR = 7
} nq_status_t;

/* Name of a status code ("SUCCESS", ...); NULL for a value that is no status.
 * The string belongs to the library. */
NQ_API const char *nq_status_to_string(nq_status_t status);

/* Library version, "1.0.0"; the same pointer on every call. */
NQ_API const char *nq_quintra_version(void);

/* The only sample rate, in Hz, that the engine's PCM operation takes: 16000. */
NQ_API int32_t nq_sample_rate(void);

/* Engine: created once from a model file, it transcribes any number of
 * utterances, one call each; calls are independent of each other. Owned by its
 * creator; one thread at a time. Separate engines may run on separate threads
 * at once: they share nothing but the logging switch. */
typedef struct nq_quintra nq_quintra_t;

/* Creates an engine from the model file at a UTF-8 path (beam 10.0, graph
 * weight scale 0.6, no blank penalty, 256 tokens kept per step).
 * INVALID_ARGUMENT for a null argument or an inconsistent model, IO_ERROR when
 * the file cannot be opened or ends early, OUT_OF_MEMORY. The out-parameter is
 * NULL on every failure after the argument checks. */
NQ_API nq_status_t nq_quintra_init(const char *model_path, nq_quintra_t **engine);

/* Releases the engine; NULL is accepted. Transcripts handed out stay valid. */
NQ_API void nq_quintra_delete(nq_quintra_t *engine);

/* Transcribes num_samples samples of 16 kHz mono 16-bit PCM. On SUCCESS
 * *transcript is a new string (release it with free): the words separated by
 * single spaces, empty when nothing was recognised. Samples are taken in steps
 * of 512; fewer than 512 give the empty string. INVALID_ARGUMENT, leaving
 * *transcript untouched, for a null argument or num_samples <= 0; any later
 * failure leaves *transcript NULL. */
NQ_API nq_status_t nq_quintra_process(nq_quintra_t *engine, const int16_t *pcm, int32_t num_samples,
                                      char **transcript);

/* Transcribes the audio file at a UTF-8 path (WAV, FLAC, MP3, Ogg Opus, Ogg
 * Vorbis or WebM, recognised from its first bytes; mixed to mono and
 * downsampled to 16 kHz). INVALID_ARGUMENT, leaving *transcript untouched, for
 * a null argument. Any later failure leaves *transcript NULL: INVALID_ARGUMENT
 * for a path that is no regular file (a pipe, a device, a directory), an
 * unknown format, a rate below 16 kHz or a file of no samples; IO_ERROR when
 * the file does not exist or cannot be opened or read; otherwise as
 * nq_quintra_process. A file cut short is transcribed from the samples it
 * holds, a FLAC file (which states its whole length) from those of its whole
 * frames; one that holds none is INVALID_ARGUMENT. */
NQ_API nq_status_t nq_quintra_process_file(nq_quintra_t *engine, const char *path, char **transcript);

/* Logging switch (on when the library loads); any thread may flip it at any
 * time, also while other threads' engines run. */
NQ_API void nq_log_enable(void);
NQ_API void nq_log_disable(void);

/* Downsampler: converts a stream of 16-bit samples from one rate to an equal
 * or lower one (windowed-sinc low-pass at the output rate's Nyquist frequency,
 * then linear interpolation). State carries over between calls, so a stream
 * may be fed in pieces of any size. Owned by its creator; one thread at a time,
 * separate downsamplers sharing nothing. */
typedef struct nq_downsampler nq_downsampler_t;

/* Creates a downsampler with 2 * order filter taps. INVALID_ARGUMENT when a
 * rate is zero or below, input_sample_rate < output_sample_rate, order < 1, or
 * 2 * order + ceil(input / output) reaches 2048, the ceiling exact or, where
 * rates above 2^24 make it the larger, that of the ratio in single precision;
 * OUT_OF_MEMORY. The out-parameter is NULL on every failure. */
NQ_API nq_status_t nq_downsampler_init(int32_t input_sample_rate, int32_t output_sample_rate, int32_t order,
                                       nq_downsampler_t **downsampler);

/* Releases the downsampler; NULL is accepted. */
NQ_API void nq_downsampler_delete(nq_downsampler_t *downsampler);

/* Takes n input samples and writes the outputs they complete; returns their
 * number, at most ceil(n / ratio). n <= 0 writes nothing and returns 0. With
 * ratio = input / output rate in single precision, T inputs in all since
 * creation or reset give T outputs when the ratio is 1 (the samples pass
 * through) and floor((T - 1) / ratio) otherwise, however they were cut into
 * calls. */
NQ_API int32_t nq_downsampler_process(nq_downsampler_t *downsampler, const int16_t *input, int32_t n, int16_t *output);

/* Restarts the stream: the object behaves as newly created. */
NQ_API void nq_downsampler_reset(nq_downsampler_t *downsampler);

/* Further input samples toward num_samples further outputs, erring low: below
 * 2^24 input samples never more than needed and at most one short, or two
 * where single precision rounds num_samples * ratio down. Feed the value, then
 * one sample at a time until the outputs have come. May be 0 or negative. */
NQ_API int32_t nq_downsampler_convert_num_samples_to_input_sample_rate(const nq_downsampler_t *downsampler,
                                                                       int32_t num_samples);

/* Further outputs that num_samples further input samples give at least. */
NQ_API int32_t nq_downsampler_convert_num_samples_to_output_sample_rate(const nq_downsampler_t *downsampler,
                                                                        int32_t num_samples);

/* Version of the downsampler, "1.0.0". */
NQ_API const char *nq_downsampler_version(void);

#ifdef __cplusplus
}
#endif

#endif /* NQ_QUINTRA_H */
