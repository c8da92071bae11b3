// Bounded reader over bytes held in memory, shared by every stored-format
// parser: each read fails instead of running past the end, and a failed read
// leaves the cursor where it was. Multi-byte values are little-endian.
#ifndef NQ_UTIL_CURSOR_H
#define NQ_UTIL_CURSOR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const uint8_t *data;
    size_t size;
    size_t pos;
} nq_cursor_t;

static inline nq_cursor_t nq_cursor_make(const void *data, size_t size) {
    nq_cursor_t c;
    c.data = (const uint8_t *)data;
    c.size = size;
    c.pos = 0;
    return c;
}

static inline size_t nq_cursor_remaining(const nq_cursor_t *c) { return c->size - c->pos; }

static inline const uint8_t *nq_cursor_here(const nq_cursor_t *c) { return c->data + c->pos; }

static inline bool nq_cursor_skip(nq_cursor_t *c, size_t n) {
    if (n > nq_cursor_remaining(c)) return false;
    c->pos += n;
    return true;
}

static inline bool nq_cursor_read_bytes(nq_cursor_t *c, void *out, size_t n) {
    if (n > nq_cursor_remaining(c)) return false;
    if (n > 0) memcpy(out, c->data + c->pos, n);
    c->pos += n;
    return true;
}

static inline bool nq_cursor_read_u8(nq_cursor_t *c, uint8_t *v) { return nq_cursor_read_bytes(c, v, 1); }
static inline bool nq_cursor_read_i8(nq_cursor_t *c, int8_t *v) { return nq_cursor_read_bytes(c, v, 1); }
static inline bool nq_cursor_read_i16(nq_cursor_t *c, int16_t *v) { return nq_cursor_read_bytes(c, v, 2); }
static inline bool nq_cursor_read_u16(nq_cursor_t *c, uint16_t *v) { return nq_cursor_read_bytes(c, v, 2); }
static inline bool nq_cursor_read_i32(nq_cursor_t *c, int32_t *v) { return nq_cursor_read_bytes(c, v, 4); }
static inline bool nq_cursor_read_u32(nq_cursor_t *c, uint32_t *v) { return nq_cursor_read_bytes(c, v, 4); }
static inline bool nq_cursor_read_i64(nq_cursor_t *c, int64_t *v) { return nq_cursor_read_bytes(c, v, 8); }
static inline bool nq_cursor_read_u64(nq_cursor_t *c, uint64_t *v) { return nq_cursor_read_bytes(c, v, 8); }
static inline bool nq_cursor_read_f32(nq_cursor_t *c, float *v) { return nq_cursor_read_bytes(c, v, 4); }
static inline bool nq_cursor_read_f64(nq_cursor_t *c, double *v) { return nq_cursor_read_bytes(c, v, 8); }

// Reads count elements of elem_size bytes; fails when count*elem_size overflows
// or exceeds what remains.
static inline bool nq_cursor_read_array(nq_cursor_t *c, void *out, size_t count, size_t elem_size) {
    if (elem_size != 0 && count > nq_cursor_remaining(c) / elem_size) return false;
    return nq_cursor_read_bytes(c, out, count * elem_size);
}

#ifdef __cplusplus
}
#endif

#endif
