/*
 * Implements the pages and pools declared in pool.h. A page hands out and takes back elements by
 * swapping indices in its order and position permutation. The pool finds a page with room by
 * scanning its room bitmap for the lowest set bit, so the oldest such page is used first. It finds
 * the page that owns a freed element by binary search over by_address, which is kept sorted by
 * buffer address. Growing the pool adds one page and rebuilds its three arrays one slot larger.
 */
#include "search/pool.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/owned.h"

namespace {

using Page = nq::Owned<nq_page_t, nq_page_delete>;

// Addresses are compared as integers: the element may belong to another block.
bool holds(const nq_page_t *page, const void *element) {
    const auto a = reinterpret_cast<uintptr_t>(element);
    return a >= reinterpret_cast<uintptr_t>(page->buffer) && a < reinterpret_cast<uintptr_t>(page->end);
}

bool starts_at_or_below(const nq_page_t *page, const void *element) {
    return reinterpret_cast<uintptr_t>(page->buffer) <= reinterpret_cast<uintptr_t>(element);
}

bool before(const nq_page_t *a, const nq_page_t *b) {
    return reinterpret_cast<uintptr_t>(a->buffer) < reinterpret_cast<uintptr_t>(b->buffer);
}

// One bit per page, rounded up to whole 64-bit words: 64 pages need 1 word, 65 need 2.
size_t room_words(int32_t pages) { return (static_cast<size_t>(pages) + 63) / 64; }

void *take(nq_page_t *page) {
    // The first free slot of the permutation names the element; the page must have room, which
    // holds because callers only take from a page whose room bit is set or from a fresh page of at
    // least one element.
    void *element = page->buffer + static_cast<uint64_t>(page->order[page->used]) * page->element_size;
    ++page->used;
    return element;
}

}  // namespace

extern "C" {

nq_status_t nq_page_init(uint64_t element_size, int32_t capacity, nq_page_t **out) {
    *out = nullptr;
    if (element_size == 0 || capacity < 1) return NQ_STATUS_INVALID_ARGUMENT;
    const auto count = static_cast<uint64_t>(capacity);
    // Refuses a capacity times element size that would not fit in size_t.
    if (element_size > SIZE_MAX / count) return NQ_STATUS_OUT_OF_MEMORY;
    const size_t bytes = static_cast<size_t>(element_size * count);
    Page page(static_cast<nq_page_t *>(std::calloc(1, sizeof(nq_page_t))));
    if (!page) return NQ_STATUS_OUT_OF_MEMORY;
    page->element_size = element_size;
    page->capacity = capacity;
    page->buffer = static_cast<uint8_t *>(std::malloc(bytes));
    page->order = static_cast<int32_t *>(std::malloc(count * sizeof(int32_t)));
    page->position = static_cast<int32_t *>(std::malloc(count * sizeof(int32_t)));
    // Returning here lets the Page owner pass the zeroed record to nq_page_delete, which frees
    // whichever arrays were allocated.
    if (page->buffer == nullptr || page->order == nullptr || page->position == nullptr) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    page->end = page->buffer + bytes;
    // The identity permutation, so a fresh page hands out element 0, 1, 2 and so on.
    for (int32_t i = 0; i < capacity; ++i) page->order[i] = page->position[i] = i;
    *out = page.release();
    return NQ_STATUS_SUCCESS;
}

void nq_page_free(nq_page_t *page, void *element) {
    const auto offset = static_cast<uint64_t>(static_cast<uint8_t *>(element) - page->buffer);
    // A 32-bit division where the page allows it: several times faster.
    const auto e = static_cast<int32_t>((offset | page->element_size) <= UINT32_MAX
                                            ? static_cast<uint32_t>(offset) / static_cast<uint32_t>(page->element_size)
                                            : offset / page->element_size);
    const int32_t p = page->position[e];
    const int32_t last = page->used - 1;
    // With used 3 and order [2,0,1], freeing element 0 (position 1) swaps it with order[2]=1,
    // giving [2,1,0] and used 2, so element 0 is handed out next.
    if (p != last) {
        const int32_t f = page->order[last];
        page->order[last] = e;
        page->order[p] = f;
        page->position[e] = last;
        page->position[f] = p;
    }
    page->used = last;
}

void nq_page_delete(nq_page_t *page) {
    if (page == nullptr) return;
    std::free(page->buffer);
    std::free(page->order);
    std::free(page->position);
    std::free(page);
}

nq_status_t nq_pool_init(uint64_t element_size, int32_t per_page, nq_pool_t **out) {
    *out = nullptr;
    if (element_size == 0 || per_page < 1) return NQ_STATUS_INVALID_ARGUMENT;
    auto *pool = static_cast<nq_pool_t *>(std::calloc(1, sizeof(nq_pool_t)));
    if (pool == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    pool->element_size = element_size;
    pool->per_page = per_page;
    *out = pool;
    return NQ_STATUS_SUCCESS;
}

void *nq_pool_alloc(nq_pool_t *pool) {
    const size_t words = room_words(pool->page_count);
    for (size_t w = 0; w < words; ++w) {
        if (pool->room[w] == 0) continue;
        const auto i = static_cast<int32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(pool->room[w])));
        nq_page_t *page = pool->pages[i];
        void *element = take(page);
        // A full page loses its bit so later scans skip it.
        if (page->used == page->capacity) pool->room[w] &= ~(uint64_t{1} << (i % 64));
        ++pool->live;
        return element;
    }
    // page_count is int32_t, so no further page can be indexed.
    if (pool->page_count == INT32_MAX) return nullptr;
    nq_page_t *made = nullptr;
    if (nq_page_init(pool->element_size, pool->per_page, &made) != NQ_STATUS_SUCCESS) return nullptr;
    Page page(made);
    // New arrays are made before anything changes, so a failure leaves the
    // pool exactly as it was.
    const int32_t index = pool->page_count;
    const size_t slots = static_cast<size_t>(index) + 1;
    nq::Malloced<nq_page_t *> pages(static_cast<nq_page_t **>(std::malloc(slots * sizeof(nq_page_t *))));
    nq::Malloced<int32_t> by_address(static_cast<int32_t *>(std::malloc(slots * sizeof(int32_t))));
    // calloc leaves the bits of every page not yet copied clear.
    nq::Malloced<uint64_t> room(static_cast<uint64_t *>(std::calloc(room_words(index + 1), sizeof(uint64_t))));
    if (!pages || !by_address || !room) return nullptr;
    if (index > 0) {
        std::memcpy(pages.get(), pool->pages, static_cast<size_t>(index) * sizeof(nq_page_t *));
        std::memcpy(by_address.get(), pool->by_address, static_cast<size_t>(index) * sizeof(int32_t));
        std::memcpy(room.get(), pool->room, room_words(index) * sizeof(uint64_t));
    }
    std::free(pool->pages);
    std::free(pool->by_address);
    std::free(pool->room);
    pool->pages = pages.release();
    pool->by_address = by_address.release();
    pool->room = room.release();
    pool->pages[index] = page.release();
    int32_t at = index;
    // Insertion step: pages whose buffers lie above the new one move one place right, keeping
    // by_address sorted by address.
    while (at > 0 && !before(pool->pages[pool->by_address[at - 1]], made)) {
        pool->by_address[at] = pool->by_address[at - 1];
        --at;
    }
    pool->by_address[at] = index;
    pool->page_count = index + 1;
    void *element = take(made);
    // A page of capacity 1 is full after its first take, so its bit stays clear.
    if (made->used < made->capacity) pool->room[index / 64] |= uint64_t{1} << (index % 64);
    ++pool->live;
    return element;
}

void nq_pool_free(nq_pool_t *pool, void *element) {
    // The last page, by address, whose elements start at or below the element.
    int32_t low = 0, high = pool->page_count;
    while (low < high) {
        const int32_t mid = low + (high - low) / 2;
        if (starts_at_or_below(pool->pages[pool->by_address[mid]], element)) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    // The element lies below every page's buffer.
    if (low == 0) return;
    const int32_t i = pool->by_address[low - 1];
    nq_page_t *page = pool->pages[i];
    // The element lies past the end of the nearest page below it.
    if (!holds(page, element)) return;
    nq_page_free(page, element);
    // The page has room again after any release, so its bit is set unconditionally.
    pool->room[i / 64] |= uint64_t{1} << (i % 64);
    --pool->live;
}

int32_t nq_pool_size(const nq_pool_t *pool) { return pool->live; }

void nq_pool_delete(nq_pool_t *pool) {
    if (pool == nullptr) return;
    for (int32_t i = 0; i < pool->page_count; ++i) nq_page_delete(pool->pages[i]);
    std::free(pool->pages);
    std::free(pool->room);
    std::free(pool->by_address);
    std::free(pool);
}

}  // extern "C"
