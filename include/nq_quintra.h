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
#  define NQ_API __declspec(dllexport)
#elif defined(__GNUC__)
#  define NQ_API __attribute__((visibility("default")))
#else
#  define NQ_API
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

/* Logging switch (on when the library loads). */
NQ_API void nq_log_enable(void);
NQ_API void nq_log_disable(void);

#ifdef __cplusplus
}
#endif

#endif /* NQ_QUINTRA_H */
