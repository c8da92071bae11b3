// Token map: the live hypotheses of a search step, one best token per key
// (graph state, flag), in a hash map of a fixed number of buckets. The map
// holds a counted reference on each of its tokens: inserting, replacing and
// removing maintain the counts and release tokens nobody refers to any more.
//
// Its iteration order decides in which order the search extends tokens and
// how it breaks ties, so it is fixed: buckets in ascending index, each from
// the head of its list to the tail. A new key goes to the head of its bucket;
// replacing the token of a key keeps the entry where it is.
//
// The bucket count is fixed, and a step's map may hold far more tokens than
// it has buckets (a state with tens of thousands of arcs gives as many
// candidates), or many in one bucket (states a multiple of the bucket count
// apart). Once the entries outnumber the buckets several times over, or one
// bucket holds a few, an index beside the lists (open addressing, seeded)
// finds a key in constant time; the lists keep the iteration order.
#ifndef NQ_SEARCH_MAP_H
#define NQ_SEARCH_MAP_H

#include <stddef.h>
#include <stdint.h>

#include "nq_quintra.h"
#include "search/node.h"
#include "search/pool.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nq_map_entry nq_map_entry_t;
struct nq_map_entry {
    nq_map_entry_t *prev;  // null at the head of the bucket
    nq_map_entry_t *next;  // null at the tail
    nq_node_t *token;      // the entry owns one reference on it
};

// A slot of the index: an entry and its key, so that a probe reads the slot alone.
typedef struct {
    nq_map_entry_t *entry;  // null for an empty slot
    int32_t state;
    uint32_t flag;
} nq_map_slot_t;

typedef struct {
    nq_pool_t *entries;  // bucket_count entries per page
    int32_t bucket_count;
    nq_map_entry_t **buckets;  // list heads, null for an empty bucket
    int32_t size;
    // Every entry by key once size passes NQ_MAP_INDEX_AT * bucket_count or
    // a new key's bucket already holds NQ_MAP_INDEX_CROWDED entries; null
    // before. index_mask + 1 slots (a power of two), at most half used.
    nq_map_slot_t *index;
    uint32_t index_mask;
    uint64_t index_seed;
} nq_map_t;

// Entries per bucket, on average, beyond which the map keeps its index; and
// entries in one bucket at which it does.
#define NQ_MAP_INDEX_AT 4
#define NQ_MAP_INDEX_CROWDED 8

typedef struct {
    int32_t bucket;
    nq_map_entry_t *entry;
} nq_map_iter_t;

// (bucket_count - 1) AND (state + flag) in unsigned 32-bit arithmetic: the sum
// modulo a power-of-two count, and within 0..bucket_count-1 for any count.
static inline int32_t nq_map_bucket(int32_t bucket_count, int32_t state, uint8_t flag) {
    return (int32_t)(((uint32_t)bucket_count - 1u) & ((uint32_t)state + (uint32_t)flag));
}

// INVALID_ARGUMENT for fewer than one bucket; OUT_OF_MEMORY. *out null on failure.
nq_status_t nq_map_init(int32_t bucket_count, nq_map_t **out);
// Drops the reference on every token (bucket by bucket, head to tail),
// releasing those nobody else holds, then the map. Null is ignored.
void nq_map_delete(nq_map_t *map);
int32_t nq_map_size(const nq_map_t *map);
// The entry of the key through the index, null when absent.
nq_map_entry_t *nq_map_index_find(const nq_map_t *map, int32_t state, uint8_t flag);

// The entry of the key, null when absent; the bucket's list is searched from
// its head, or the index once there is one. Inline, as find and the
// iteration below: the search calls them for every candidate.
static inline nq_map_entry_t *nq_map_entry_of(const nq_map_t *map, int32_t state, uint8_t flag) {
    if (map->index != NULL) return nq_map_index_find(map, state, flag);
    nq_map_entry_t *e = map->buckets[nq_map_bucket(map->bucket_count, state, flag)];
    while (e != NULL && (e->token->state != state || e->token->flag != flag)) e = e->next;
    return e;
}

// SUCCESS with the key's token, or KEY_ERROR leaving *token untouched.
static inline nq_status_t nq_map_find(const nq_map_t *map, int32_t state, uint8_t flag, nq_node_t **token) {
    const nq_map_entry_t *e = nq_map_entry_of(map, state, flag);
    if (e == NULL) return NQ_STATUS_KEY_ERROR;
    *token = e->token;
    return NQ_STATUS_SUCCESS;
}

// Puts the token under its key. An existing entry of that key now refers to
// it and the token it held loses the map's reference; otherwise a new entry
// heads the bucket. Costs are not compared. OUT_OF_MEMORY leaves the map and
// the token unchanged.
nq_status_t nq_map_insert(nq_map_t *map, nq_node_t *token);

// Moves the iterator to the head of the first non-empty bucket from `bucket`
// on; 0 (iterator unchanged) when there is none.
static inline int nq_map_first_from(const nq_map_t *map, int32_t bucket, nq_map_iter_t *iter) {
    for (int32_t b = bucket; b < map->bucket_count; ++b) {
        if (map->buckets[b] != NULL) {
            iter->bucket = b;
            iter->entry = map->buckets[b];
            return 1;
        }
    }
    return 0;
}

// Positions the iterator on the first entry. The map must not be empty (the
// iterator is left as it was then).
static inline void nq_map_start_iter(const nq_map_t *map, nq_map_iter_t *iter) { nq_map_first_from(map, 0, iter); }

// SUCCESS on the next entry, STOP_ITERATION (iterator unchanged) after the last.
static inline nq_status_t nq_map_next(const nq_map_t *map, nq_map_iter_t *iter) {
    if (iter->entry->next != NULL) {
        iter->entry = iter->entry->next;
        return NQ_STATUS_SUCCESS;
    }
    return nq_map_first_from(map, iter->bucket + 1, iter) ? NQ_STATUS_SUCCESS : NQ_STATUS_STOP_ITERATION;
}

// Removes the entry at the iterator, dropping the map's reference on its
// token, and moves on to the entry that nq_map_next would have given:
// SUCCESS, or STOP_ITERATION when there is none.
nq_status_t nq_map_remove(nq_map_t *map, nq_map_iter_t *iter);

#ifdef __cplusplus
}
#endif

#endif
