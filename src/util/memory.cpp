/*
 * Forwards allocation to calloc or malloc and release to free; init writes a fixed handle value
 * that allocate and free both ignore.
 */
#include "util/memory.h"

#include <cstdlib>

extern "C" {

nq_status_t nq_memory_init(nq_memory_t *memory) {
    *memory = 666;
    return NQ_STATUS_SUCCESS;
}

void *nq_memory_allocate(nq_memory_t, uint64_t size, bool zero) {
    if (size > SIZE_MAX) return nullptr;
    return zero ? std::calloc(static_cast<size_t>(size), 1) : std::malloc(static_cast<size_t>(size));
}

void nq_memory_free(nq_memory_t, void *block) { std::free(block); }

}  // extern "C"
