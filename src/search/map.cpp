#include "search/map.h"

#include <cstdlib>

#include "util/owned.h"

namespace {

using Map = nq::Owned<nq_map_t, nq_map_delete>;

void drop(nq_node_t *token) {
    --token->refcount;
    nq_node_delete(token);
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
    nq_pool_delete(map->entries);
    std::free(map);
}

int32_t nq_map_size(const nq_map_t *map) { return map->size; }

nq_status_t nq_map_insert(nq_map_t *map, nq_node_t *token) {
    nq_map_entry_t *e = nq_map_entry_of(map, token->state, token->flag);
    if (e != nullptr) {
        nq_node_t *old = e->token;
        e->token = token;
        ++token->refcount;
        drop(old);
        return NQ_STATUS_SUCCESS;
    }
    e = static_cast<nq_map_entry_t *>(nq_pool_alloc(map->entries));
    if (e == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    nq_map_entry_t **head = &map->buckets[nq_map_bucket(map->bucket_count, token->state, token->flag)];
    e->prev = nullptr;
    e->next = *head;
    e->token = token;
    if (*head != nullptr) (*head)->prev = e;
    *head = e;
    ++token->refcount;
    ++map->size;
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_map_remove(nq_map_t *map, nq_map_iter_t *iter) {
    nq_map_entry_t *e = iter->entry;
    const int32_t bucket = iter->bucket;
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
