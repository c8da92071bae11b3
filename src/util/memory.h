// Allocation facade for the run-time objects of the front-end and networks.
#ifndef NQ_UTIL_MEMORY_H
#define NQ_UTIL_MEMORY_H

#include <stdbool.h>
#include <stdint.h>

#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

// Handle kept first in every front-end and network object; it selects nothing
// today and leaves room for a custom allocator.
typedef uint64_t nq_memory_t;

nq_status_t nq_memory_init(nq_memory_t *memory);
// zero: calloc'ed block; otherwise uninitialised. NULL when the heap has no room.
void *nq_memory_allocate(nq_memory_t memory, uint64_t size, bool zero);
void nq_memory_free(nq_memory_t memory, void *block);

#ifdef __cplusplus
}
#endif

#endif
