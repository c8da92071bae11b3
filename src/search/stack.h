// Token stack of the search's epsilon closure. Each slot holds a counted
// reference on its token; the stack never releases a token itself. The owner
// empties it by setting `count` to 0.
#ifndef NQ_SEARCH_STACK_H
#define NQ_SEARCH_STACK_H

#include <stdint.h>

#include "nq_quintra.h"
#include "search/node.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int32_t capacity;   // slots allocated, at least 1
    int32_t count;      // tokens held
    nq_node_t **items;  // items[count - 1] is the top
} nq_stack_t;

// INVALID_ARGUMENT for a capacity below 1; OUT_OF_MEMORY. *out null on failure.
nq_status_t nq_stack_init(int32_t capacity, nq_stack_t **out);
// The slots and the record, not the tokens. Null is ignored.
void nq_stack_delete(nq_stack_t *stack);
// The token gains a reference and becomes the top; a full stack first doubles
// its slots. OUT_OF_MEMORY leaves the stack and the token unchanged.
nq_status_t nq_stack_push(nq_stack_t *stack, nq_node_t *token);
// Takes the top off (the stack must not be empty) and lowers its count; the
// caller releases it when the count reached 0. The token is returned and
// also stored in *token.
nq_node_t *nq_stack_pop(nq_stack_t *stack, nq_node_t **token);

#ifdef __cplusplus
}
#endif

#endif
