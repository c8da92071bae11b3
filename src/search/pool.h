// Element pool: fixed-size elements handed out from pages of a fixed number of
// elements, so that the search's many small records (tokens, map entries) cost
// no heap call each. The pool knows nothing of what its elements hold.
//
// A page keeps its elements in a permutation: order[0 .. used-1] are in use,
// order[used .. capacity-1] free, and position[] is the inverse permutation.
// A release swaps the freed element to the boundary of the used part, so
// allocation and release are O(1), the next allocation from a page returns the
// element freed last, and a fresh page hands out its elements in address order.
//
// Pages are kept until the pool is deleted, even when empty: a pool's memory
// only grows, and its owner gives it back by deleting and re-creating the pool.
#ifndef NQ_SEARCH_POOL_H
#define NQ_SEARCH_POOL_H

#include <stdint.h>

#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint64_t element_size;
    int32_t capacity;   // elements in the page
    uint8_t *buffer;    // capacity * element_size bytes, not initialised
    uint8_t *end;       // one past the last byte of buffer
    int32_t used;       // elements handed out
    int32_t *order;     // permutation of 0..capacity-1, the used ones first
    int32_t *position;  // inverse of order: order[position[e]] == e
} nq_page_t;

typedef struct {
    uint64_t element_size;
    int32_t per_page;
    int32_t live;  // elements handed out and not yet returned
    int32_t page_count;
    nq_page_t **pages;  // in creation order
    // Bookkeeping that keeps alloc and free independent of the page count (a
    // long utterance heard through flat token probabilities keeps hundreds of
    // pages): one bit per page that has room, in creation order, and the page
    // indices sorted by the address of their elements.
    uint64_t *room;       // ceil(page_count / 64) words
    int32_t *by_address;  // page_count entries
} nq_pool_t;

// INVALID_ARGUMENT for a zero element size or a capacity below 1 (a page must
// hold at least one element to hand out); OUT_OF_MEMORY when the record, its
// block (capacity * element_size bytes, checked in 64 bits) or an index array
// cannot be had. *out is null on every failure.
nq_status_t nq_page_init(uint64_t element_size, int32_t capacity, nq_page_t **out);
// Returns an element of the page, which must lie in [buffer, end) and be in use.
void nq_page_free(nq_page_t *page, void *element);
void nq_page_delete(nq_page_t *page);

// A pool with no page yet. INVALID_ARGUMENT for a zero element size or
// per_page below 1; OUT_OF_MEMORY.
nq_status_t nq_pool_init(uint64_t element_size, int32_t per_page, nq_pool_t **out);
// An uninitialised element from the first page (in creation order) with room,
// from a new page when all are full; null when no new page can be had, the
// pool then unchanged.
void *nq_pool_alloc(nq_pool_t *pool);
// Returns an element to the page that holds it; an address in no page is ignored.
void nq_pool_free(nq_pool_t *pool, void *element);
int32_t nq_pool_size(const nq_pool_t *pool);
// Every page and the record; elements still handed out become invalid.
void nq_pool_delete(nq_pool_t *pool);

#ifdef __cplusplus
}
#endif

#endif
