// Hashing for the indexes that keep look-ups constant-time whatever a file
// holds: a 64-bit finaliser, and a seed that differs from object to object
// and from run to run, so that no input can be made to pile its keys up in
// one place of a table.
#ifndef NQ_UTIL_HASH_H
#define NQ_UTIL_HASH_H

#include <stdint.h>

#ifdef __cplusplus
#include <chrono>

namespace nq {

// The splitmix64 finaliser: every input bit reaches every output bit.
inline uint64_t mix64(uint64_t x) {
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

// A seed for the table at `owner`: the clock and the owner's address mixed.
inline uint64_t hash_seed(const void *owner) {
    const auto clock = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return mix64(clock ^ reinterpret_cast<uintptr_t>(owner));
}

}  // namespace nq
#endif

#endif
