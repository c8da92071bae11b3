#include "util/bit_field.h"

// Taking the addresses makes this object carry out-of-line definitions of the
// inline accessors, so C callers can link to them by name.
[[gnu::used]] static uint32_t (*const keep_read)(const nq_bit_field_t *, uint64_t, int32_t) = nq_bit_field_read;
[[gnu::used]] static void (*const keep_write)(nq_bit_field_t *, uint64_t, int32_t, uint32_t) = nq_bit_field_write;

extern "C" {

uint64_t nq_bit_field_size_uint32(uint64_t n, int32_t b) { return (n * static_cast<uint64_t>(b) + 31) >> 5; }

}  // extern "C"
