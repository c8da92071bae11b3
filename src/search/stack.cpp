/*
 * Implements the growable stack of search tokens as one heap array of node pointers: push doubles
 * the array when it is full, and pop never shrinks it. Push adds a reference to the token and pop
 * takes one away, but neither ever frees a token, so the caller decides what to do with a token
 * whose count falls to 0.
 */
#include "search/stack.h"

#include <cstdlib>

#include "util/owned.h"

extern "C" {

nq_status_t nq_stack_init(int32_t capacity, nq_stack_t **out) {
    *out = nullptr;
    if (capacity < 1) return NQ_STATUS_INVALID_ARGUMENT;
    // Owned frees the zeroed record through nq_stack_delete on any early return, so a failed slot
    // allocation also frees the record; count starts at 0 from calloc.
    nq::Owned<nq_stack_t, nq_stack_delete> stack(static_cast<nq_stack_t *>(std::calloc(1, sizeof(nq_stack_t))));
    if (!stack) return NQ_STATUS_OUT_OF_MEMORY;
    stack->capacity = capacity;
    stack->items = static_cast<nq_node_t **>(std::malloc(static_cast<size_t>(capacity) * sizeof(nq_node_t *)));
    if (stack->items == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    *out = stack.release();
    return NQ_STATUS_SUCCESS;
}

void nq_stack_delete(nq_stack_t *stack) {
    if (stack == nullptr) return;
    std::free(stack->items);
    std::free(stack);
}

nq_status_t nq_stack_push(nq_stack_t *stack, nq_node_t *token) {
    if (stack->count == stack->capacity) {
        // Doubled in 64 bits; the last doubling stops at the largest count.
        const int64_t grown = static_cast<int64_t>(stack->capacity) * 2;
        // At INT32_MAX slots no larger count exists. Below that the 64-bit doubling is clamped:
        // 1500000000 slots grow to INT32_MAX, not 3000000000.
        if (stack->capacity == INT32_MAX) return NQ_STATUS_OUT_OF_MEMORY;
        const int32_t capacity = grown > INT32_MAX ? INT32_MAX : static_cast<int32_t>(grown);
        auto *items =
            static_cast<nq_node_t **>(std::realloc(stack->items, static_cast<size_t>(capacity) * sizeof(nq_node_t *)));
        // A failed realloc keeps the old array, so the stack stays as it was and the token gains
        // no reference.
        if (items == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
        stack->items = items;
        stack->capacity = capacity;
    }
    ++token->refcount;
    stack->items[stack->count++] = token;
    return NQ_STATUS_SUCCESS;
}

nq_node_t *nq_stack_pop(nq_stack_t *stack, nq_node_t **token) {
    nq_node_t *top = stack->items[--stack->count];
    --top->refcount;
    *token = top;
    return top;
}

}  // extern "C"
