// Bounded heap: a max-heap of floats that keeps the `capacity` smallest
// values offered to it. Its root is then the capacity-th smallest value
// offered (the largest one when fewer were offered): the search's
// histogram-pruning threshold.
//
// The owner clears the heap by setting `count` to 0 and reads the threshold
// as items[1]; there is no operation for either.
#ifndef NQ_SEARCH_HEAP_H
#define NQ_SEARCH_HEAP_H

#include <stdint.h>

#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int32_t capacity;  // at least 1
    int32_t count;     // values held, 0..capacity
    // capacity + 1 floats used from index 1: every parent >= its children,
    // the children of i at 2i and 2i + 1; items[0] is never used.
    float *items;
} nq_heap_t;

// INVALID_ARGUMENT for a capacity below 1; OUT_OF_MEMORY. *out is null on failure.
nq_status_t nq_heap_init(int32_t capacity, nq_heap_t **out);
// Offers x: kept while the heap has room, else only when strictly below the
// root, which it then replaces.
void nq_heap_insert(nq_heap_t *heap, float x);
void nq_heap_delete(nq_heap_t *heap);

#ifdef __cplusplus
}
#endif

#endif
