#include "search/heap.h"

#include <cstdlib>

#include "util/owned.h"

namespace {
using Heap = nq::Owned<nq_heap_t, nq_heap_delete>;
}  // namespace

extern "C" {

nq_status_t nq_heap_init(int32_t capacity, nq_heap_t **out) {
    *out = nullptr;
    if (capacity < 1) return NQ_STATUS_INVALID_ARGUMENT;
    Heap heap(static_cast<nq_heap_t *>(std::calloc(1, sizeof(nq_heap_t))));
    if (!heap) return NQ_STATUS_OUT_OF_MEMORY;
    heap->capacity = capacity;
    heap->items = static_cast<float *>(std::malloc((static_cast<size_t>(capacity) + 1) * sizeof(float)));
    if (heap->items == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    *out = heap.release();
    return NQ_STATUS_SUCCESS;
}

void nq_heap_insert(nq_heap_t *heap, float x) {
    float *items = heap->items;
    if (heap->count < heap->capacity) {
        int32_t i = ++heap->count;
        while (i > 1 && x > items[i / 2]) {
            items[i] = items[i / 2];
            i /= 2;
        }
        items[i] = x;
        return;
    }
    if (!(x < items[1])) return;
    // Sift down from the root: the larger child (the left one of two equal
    // children) takes the value's place while it is greater than the value.
    // Where the left child is not greater than the value, the larger child
    // is greater only if the right one is, so one comparison with the larger
    // child decides, and the choice of child needs no branch.
    // Indices in 64 bits: 2i overflows int32 for the largest capacities.
    const int64_t count = heap->count;
    int64_t i = 1;
    for (;;) {
        const int64_t l = 2 * i;
        if (l > count) break;
        // Without a right child, l is compared with itself: not greater.
        const int64_t r = l + 1 <= count ? l + 1 : l;
        const int64_t to = l + static_cast<int64_t>(items[r] > items[l]);
        if (!(items[to] > x)) break;
        items[i] = items[to];
        i = to;
    }
    items[i] = x;
}

void nq_heap_delete(nq_heap_t *heap) {
    if (heap == nullptr) return;
    std::free(heap->items);
    std::free(heap);
}

}  // extern "C"
