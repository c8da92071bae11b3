#include "search/node.h"

extern "C" {

nq_node_t *nq_node_init(nq_pool_t *pool, nq_node_t *prev, int32_t arc, int32_t state, float cost, nq_branch_t *branch,
                        int32_t length, uint8_t flag) {
    auto *token = static_cast<nq_node_t *>(nq_pool_alloc(pool));
    if (token == nullptr) return nullptr;
    token->prev = prev;
    token->arc = arc;
    token->state = state;
    token->cost = cost;
    token->refcount = 0;
    token->branch = branch;
    token->pool = pool;
    token->length = length;
    token->flag = flag;
    token->step_words = 0;
    token->mark = 0;
    if (prev != nullptr) ++prev->refcount;
    return token;
}

void nq_node_delete(nq_node_t *token) {
    // A chain is as long as the steps decoded: walk it in a loop. Released
    // tokens are threaded through their own `prev` fields, newest at the
    // head, so that they go back to their pools oldest first, as a release
    // that recursed into the predecessor before freeing the token would.
    nq_node_t *released = nullptr;
    nq_node_t *t = token;
    while (t != nullptr && t->refcount == 0) {
        if (--t->branch->refcount == 0) nq_branch_delete(t->branch);
        nq_node_t *prev = t->prev;
        t->prev = released;
        released = t;
        if (prev != nullptr) --prev->refcount;
        t = prev;
    }
    while (released != nullptr) {
        nq_node_t *next = released->prev;
        nq_pool_free(released->pool, released);
        released = next;
    }
}

int nq_node_is_equal(const nq_node_t *a, const nq_node_t *b) {
    return a->prev == b->prev && a->arc == b->arc && a->state == b->state && a->cost == b->cost &&
           a->refcount == b->refcount && a->branch == b->branch;
}

}  // extern "C"
