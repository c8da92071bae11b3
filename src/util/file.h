// File helpers on UTF-8 paths.
#ifndef NQ_UTIL_FILE_H
#define NQ_UTIL_FILE_H

#include <stdint.h>
#include <stdio.h>

#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

FILE *nq_fopen(const char *path, const char *mode);
// Whole file in a new malloc'ed buffer. A file larger than INT32_MAX bytes is
// IO_ERROR; on failure *size is 0 and *buffer NULL.
nq_status_t nq_file_load(const char *path, int32_t *size, uint8_t **buffer);
// length < 0 is INVALID_ARGUMENT.
nq_status_t nq_file_save(const char *path, int32_t length, const void *bytes);
int nq_file_exists(const char *path);
nq_status_t nq_file_delete(const char *path);
int nq_remove(const char *path);
nq_status_t nq_file_mkdir(const char *path);

#ifdef __cplusplus
}
#endif

#endif
