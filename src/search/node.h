// Search tokens: one per live hypothesis of the token-passing search, linked
// to the token it was extended from, so that a token's chain of predecessors
// is its whole path through the decoding graph. Tokens are shared by counted
// references (the token map, each stack slot, each token whose `prev` it is)
// and come from an element pool; each holds one reference on the
// word-history branch of its word sequence.
#ifndef NQ_SEARCH_NODE_H
#define NQ_SEARCH_NODE_H

#include <stdint.h>

#include "nq_quintra.h"
#include "search/pool.h"
#include "search/tree.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nq_node nq_node_t;
struct nq_node {
    nq_node_t *prev;  // counted reference; null for the start token
    // Graph arc by which the token reached its state; -1 for the start token.
    // A blank or repeat extension keeps the arc of the token it extends.
    int32_t arc;
    int32_t state;
    float cost;  // accumulated, in log10 units; lower is better
    int32_t refcount;
    nq_branch_t *branch;  // the token owns one reference on it
    nq_pool_t *pool;      // where the token goes back to
    int32_t length;       // emitting steps on the token's path
    // 0 when made by an emitting arc or a repeat (the next step may repeat the
    // arc's label); 1 when made by a blank, an epsilon arc, or as the start
    // token. (state, flag) is the token's key in the token map.
    uint8_t flag;
    // For the decoder, in what would be padding: the words output on the
    // token's path since its step's emitting extension (0 after
    // nq_node_init), and a mark for walks over histories (0 between them).
    uint8_t step_words;
    uint8_t mark;
};

// A token from the pool with refcount 0; prev, when not null, gains a
// reference. The caller has already taken the token's reference on `branch`.
// Null when the pool yields nothing, prev then unchanged.
nq_node_t *nq_node_init(nq_pool_t *pool, nq_node_t *prev, int32_t arc, int32_t state, float cost, nq_branch_t *branch,
                        int32_t length, uint8_t flag);
// Releases a token nobody refers to: its branch reference, then its
// predecessor's reference (releasing the predecessor in turn when that was
// the last, and so on down the chain, without recursion), then the token goes
// back to its pool. A token still referenced is left alone.
void nq_node_delete(nq_node_t *token);
// 1 when prev, arc, state, cost (so never for a NaN cost), refcount and
// branch agree; pool, length and flag are not compared.
int nq_node_is_equal(const nq_node_t *a, const nq_node_t *b);

#ifdef __cplusplus
}
#endif

#endif
