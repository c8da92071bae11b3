// Debug dumps for tools and development builds: arrays appended, converted to
// doubles, to one file per name in a dump directory, so that intermediate
// values can be compared offline. One registry per process, unsynchronised.
//
// Dump file "<directory>/<name>.dmp", little-endian, no padding: int32 the
// element count of the first dump under the name, then the values of every
// dump under the name as IEEE 754 doubles, in call order. Later dumps append
// without changing the count.
#ifndef NQ_UTIL_DUMP_H
#define NQ_UTIL_DUMP_H

#include <stdint.h>
#include <stdio.h>

#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nq_dump_registry_t {
    const char *directory;  // borrowed: must stay valid until nq_dump_delete
    int32_t count;
    char **names;  // count owned names, in registration order
    FILE **files;  // files[k] belongs to names[k]
} nq_dump_registry_t;

// Empties the directory (every entry that can be removed; a symbolic link goes
// as a link, what it points to stays) or creates it (owner only), and makes a
// new registry over it; a registry still open is deleted first. An empty or
// null path is INVALID_ARGUMENT and changes nothing; OUT_OF_MEMORY leaves no
// registry. Whether the directory could be emptied or created is not reported.
nq_status_t nq_dump_init(const char *directory);
// Closes every file and releases the registry; nothing without one.
void nq_dump_delete(void);

// Appends n values under the name printed from format and its arguments.
// A new name gets its file with the count n, also when n <= 0. Integers are
// written as v / 2^q (int8 and int16: q 0..30; int32: q 0..62) and int64 as
// v / (2^q - 1) (q 1..63), so the largest q-bit value maps to 1; outside
// those ranges the values are written unscaled. Without a registry a call does
// nothing; any other failure ends the process with exit code 1, silently.
void nq_dump_array_int8(const int8_t *values, int32_t n, int32_t q, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void nq_dump_array_int16(const int16_t *values, int32_t n, int32_t q, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void nq_dump_array_int32(const int32_t *values, int32_t n, int32_t q, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void nq_dump_array_int64(const int64_t *values, int32_t n, int32_t q, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void nq_dump_array_float(const float *values, int32_t n, const char *format, ...) __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif
