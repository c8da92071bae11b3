#include "search/map.h"

#include <cstdlib>

#include "util/hash.h"
#include "util/owned.h"

namespace {

using Map = nq::Owned<nq_map_t, nq_map_delete>;

void drop(nq_node_t *token) {
    --token->refcount;
    nq_node_delete(token);
}

uint32_t home(const nq_map_t *map, int32_t state, uint32_t flag) {
    const uint64_t key = uint64_t{static_cast<uint32_t>(state)} << 8 | flag;
    return static_cast<uint32_t>(nq::mix64(key ^ map->index_seed)) & map->index_mask;
}

// Puts an entry whose key is not in the index into a free slot of a table
// with room.
void index_put(nq_map_t *map, nq_map_entry_t *e) {
    const nq_map_slot_t slot = {e, e->token->state, e->token->flag};
    uint32_t i = home(map, slot.state, slot.flag);
    while (map->index[i].entry != nullptr) i = (i + 1) & map->index_mask;
    map->index[i] = slot;
}

// Whether the bucket holds NQ_MAP_INDEX_CROWDED entries (a walk of that many at most).
bool crowded(const nq_map_entry_t *e) {
    int n = 0;
    for (; e != nullptr && n < NQ_MAP_INDEX_CROWDED; e = e->next) ++n;
    return n == NQ_MAP_INDEX_CROWDED;
}

// Room for one more entry, in a map without an index when it needs none: an
// index of at least 2 * (size + 1) slots with every entry of the lists in it
// once the map is large or the new key's bucket crowded. False (map
// unchanged) when it cannot be had.
bool make_room(nq_map_t *map, const nq_map_entry_t *bucket) {
    const auto needed = 2 * (static_cast<uint64_t>(map->size) + 1);
    if (map->index != nullptr && needed <= uint64_t{map->index_mask} + 1) return true;
    if (map->index == nullptr && map->size + 1 <= int64_t{NQ_MAP_INDEX_AT} * map->bucket_count && !crowded(bucket)) {
        return true;
    }
    uint64_t slots = 64;
    while (slots < 2 * needed) slots *= 2;  // grown to a quarter full: few rebuilds
    if (slots > UINT32_MAX) return false;
    auto *index = static_cast<nq_map_slot_t *>(std::calloc(slots, sizeof(nq_map_slot_t)));
    if (index == nullptr) return false;
    std::free(map->index);
    map->index = index;
    map->index_mask = static_cast<uint32_t>(slots - 1);
    if (map->index_seed == 0) map->index_seed = nq::hash_seed(map) | 1;
    for (int32_t b = 0; b < map->bucket_count; ++b) {
        for (nq_map_entry_t *e = map->buckets[b]; e != nullptr; e = e->next) index_put(map, e);
    }
    return true;
}

// Takes the entry out of the index, moving later entries of its probe run
// back so that no look-up stops short (linear probing needs no tombstones).
void index_remove(nq_map_t *map, const nq_map_entry_t *e) {
    const uint32_t mask = map->index_mask;
    nq_map_slot_t *index = map->index;
    uint32_t hole = home(map, e->token->state, e->token->flag);
    while (index[hole].entry != e) hole = (hole + 1) & mask;
    for (uint32_t j = (hole + 1) & mask; index[j].entry != nullptr; j = (j + 1) & mask) {
        // An entry may fill the hole unless its home lies cyclically in (hole, j].
        const uint32_t h = home(map, index[j].state, index[j].flag);
        if (((j - h) & mask) >= ((j - hole) & mask)) {
            index[hole] = index[j];
            hole = j;
        }
    }
    index[hole].entry = nullptr;
}

}  // namespace

extern "C" {

nq_status_t nq_map_init(int32_t bucket_count, nq_map_t **out) {
    *out = nullptr;
    if (bucket_count < 1) return NQ_STATUS_INVALID_ARGUMENT;
    Map map(static_cast<nq_map_t *>(std::calloc(1, sizeof(nq_map_t))));
    if (!map) return NQ_STATUS_OUT_OF_MEMORY;
    map->bucket_count = bucket_count;
    map->buckets =
        static_cast<nq_map_entry_t **>(std::calloc(static_cast<size_t>(bucket_count), sizeof(nq_map_entry_t *)));
    if (map->buckets == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    const nq_status_t status = nq_pool_init(sizeof(nq_map_entry_t), bucket_count, &map->entries);
    if (status != NQ_STATUS_SUCCESS) return status;
    *out = map.release();
    return NQ_STATUS_SUCCESS;
}

void nq_map_delete(nq_map_t *map) {
    if (map == nullptr) return;
    // A map whose creation failed half way has no buckets or no pool, and
    // then no entries either.
    if (map->buckets != nullptr && map->entries != nullptr) {
        for (int32_t b = 0; b < map->bucket_count; ++b) {
            nq_map_entry_t *e = map->buckets[b];
            while (e != nullptr) {
                nq_map_entry_t *next = e->next;
                drop(e->token);
                nq_pool_free(map->entries, e);
                e = next;
            }
        }
    }
    std::free(map->buckets);
    std::free(map->index);
    nq_pool_delete(map->entries);
    std::free(map);
}

int32_t nq_map_size(const nq_map_t *map) { return map->size; }

nq_map_entry_t *nq_map_index_find(const nq_map_t *map, int32_t state, uint8_t flag) {
    for (uint32_t i = home(map, state, flag);; i = (i + 1) & map->index_mask) {
        const nq_map_slot_t &slot = map->index[i];
        if (slot.entry == nullptr || (slot.state == state && slot.flag == flag)) return slot.entry;
    }
}

nq_status_t nq_map_insert(nq_map_t *map, nq_node_t *token) {
    nq_map_entry_t *e = nq_map_entry_of(map, token->state, token->flag);
    if (e != nullptr) {
        nq_node_t *old = e->token;
        e->token = token;
        ++token->refcount;
        drop(old);
        return NQ_STATUS_SUCCESS;
    }
    nq_map_entry_t **head = &map->buckets[nq_map_bucket(map->bucket_count, token->state, token->flag)];
    if (map->size == INT32_MAX || !make_room(map, *head)) return NQ_STATUS_OUT_OF_MEMORY;
    e = static_cast<nq_map_entry_t *>(nq_pool_alloc(map->entries));
    if (e == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    e->prev = nullptr;
    e->next = *head;
    e->token = token;
    if (*head != nullptr) (*head)->prev = e;
    *head = e;
    if (map->index != nullptr) index_put(map, e);
    ++token->refcount;
    ++map->size;
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_map_remove(nq_map_t *map, nq_map_iter_t *iter) {
    nq_map_entry_t *e = iter->entry;
    const int32_t bucket = iter->bucket;
    if (map->index != nullptr) index_remove(map, e);
    drop(e->token);
    --map->size;
    const nq_status_t status = nq_map_next(map, iter);
    if (e->prev != nullptr) {
        e->prev->next = e->next;
    } else {
        map->buckets[bucket] = e->next;
    }
    if (e->next != nullptr) e->next->prev = e->prev;
    nq_pool_free(map->entries, e);
    return status;
}

}  // extern "C"
