// Arrays of n unsigned fields of b bits (1..31), least significant bits first,
// a field running on into the next 32-bit word where it does not fit. Every
// stored block keeps its fields so (docs/model-format.md, "Shared encodings").
#ifndef NQ_UTIL_BIT_FIELD_H
#define NQ_UTIL_BIT_FIELD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t nq_bit_field_t;

// Words needed for n fields of width b: (n*b + 31) >> 5.
uint64_t nq_bit_field_size_uint32(uint64_t n, int32_t b);

// Hot in the decoder's graph walk: inline in callers, a few shifts and one
// branch; bit_field.cpp also emits the linkable definitions.
inline uint32_t nq_bit_field_read(const nq_bit_field_t *array, uint64_t i, int32_t b) {
    const uint64_t start = i * (uint64_t)b;
    const uint64_t w = start >> 5;
    const uint32_t s = (uint32_t)(start & 31);
    const uint32_t mask = (uint32_t)((1u << b) - 1u);
    if (s + (uint32_t)b <= 32) return (array[w] >> s) & mask;
    const uint32_t high_bits = s + (uint32_t)b - 32;
    return (array[w] >> s) | ((array[w + 1] & ((1u << high_bits) - 1u)) << (32 - s));
}

// ORs value (below 2^b) into field i.
inline void nq_bit_field_write(nq_bit_field_t *array, uint64_t i, int32_t b, uint32_t value) {
    const uint64_t start = i * (uint64_t)b;
    const uint64_t w = start >> 5;
    const uint32_t s = (uint32_t)(start & 31);
    array[w] |= value << s;
    if (s + (uint32_t)b > 32) array[w + 1] |= value >> (32 - s);
}

#ifdef __cplusplus
}
#endif

#endif
