// Token-passing decoder: a beam search over the decoding graph that turns one
// vector of token log-probabilities per step into words. Token 0 is the
// blank; a token label may last over consecutive steps (a repeat) while its
// arc is taken only once.
//
// The live hypotheses are search tokens in a token map keyed by (state,
// flag), the best one per key. A step extends every token by the step's
// vector (repeat, blank and the state's emitting arcs), follows the epsilon
// arcs of the results depth first (where words are output), and prunes by
// beam and by count. The best token in a final state gives the transcript.
// Pruning by count keeps the tokens up to the capacity-th smallest cost,
// ties with it included, but at most 2 * S tokens a step: ties beyond that
// are dropped, the first in map order kept. Within a step the map holds at
// most 64 * S tokens (it is pruned on the way when it would hold more) and
// the step's work is bounded (see nq_decoder_t), so that no model makes a
// step cost more than a bound set by S, the capacity but at least 256 (the
// engine's): an ordinary model's steps stay well within these bounds at any
// capacity, so they change none of its results.
//
// A token's predecessor is the token it extends, except that tokens staying
// in one state (blank and repeat extensions) all follow the first token of
// their run: the history keeps what the transcript reads, where states
// change and words are output, not a token per step of each run. A path
// outputs at most four words a step, and a call keeps at most 64 * S tokens
// of histories and nine more a step: beyond that, the hypotheses whose
// history parted from the best one's more than 64 steps before go.
//
// Costs are single-precision floats in log10 units, lower is better, each
// formed in a fixed order (the build never contracts into fused
// multiply-adds), so results are the same bit for bit everywhere. They are
// relative to a base that moves: once the best cost of a step reaches 2^14
// in magnitude, every live token's cost drops by the same power of two.
#ifndef NQ_SEARCH_DECODER_H
#define NQ_SEARCH_DECODER_H

#include <stdint.h>

#include "nq_quintra.h"
#include "search/graph.h"
#include "search/heap.h"
#include "search/map.h"
#include "search/pool.h"
#include "search/stack.h"
#include "search/tree.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    const nq_graph_t *graph;  // borrowed; outlives the decoder
    float beam;               // > 0, log10 units
    // Tokens kept by histogram pruning (more when they tie, up to
    // keep_limit); also the map's bucket count, the stack's first size and
    // the heap's capacity.
    int32_t capacity;
    float weight_scale;  // > 0, factor on every graph weight
    nq_pool_t *pool;     // tokens, 32 * capacity per page
    nq_map_t *map;       // the tokens that survived the last step
    nq_stack_t *stack;   // empty between steps
    nq_heap_t *heap;     // empty between steps
    nq_tree_t *tree;     // word histories
    int32_t frame;       // steps since creation or the last reset
    // Scratch of the closure, 2 bits per graph state: where the state's
    // epsilon arcs lie (0 not yet known, 1 none, 2 only its first arc,
    // 3 anywhere), learnt on its first visit; kept across resets.
    uint8_t *epsilon_arcs;
    // The bounds of a step and of a call, each set per slot of the capacity
    // but for no fewer than 256 slots (the engine's capacity).
    //
    // The most tokens pruning keeps when they tie at the cut-off: 2 * slots.
    int64_t keep_limit;
    // The most tokens a map of a step may hold: 64 * slots. A state with
    // tens of thousands of arcs would otherwise make as many tokens a step,
    // nearly all pruned at its end. A map that reaches the budget is pruned
    // on the spot as at the end of the step, and `cut` becomes the cost that
    // pruning kept up to: for the rest of the step a new key needs a lower
    // cost. Until a step reaches its budget (no step of a real model comes
    // near it) `cut` is infinite and nothing changes.
    int32_t budget;
    float cut;
    // The work of the step so far (an arc looked at counts 1, a look-up in
    // the map 4, a token made 32) and the most a step may do: 4096 *
    // slots. A step that reaches it looks at no more arcs: the tokens it
    // has not extended yet get their blank and repeat extensions only, and
    // the closure expands no more tokens. However a model spreads its arcs,
    // a step costs at most about as much as this. (The realistic benchmark
    // models' busiest step does 9 % of it with a peaky network, 30 % with a
    // random one.)
    int64_t work;
    int64_t work_limit;
    // The tokens of histories a call keeps before it drops hypotheses that
    // parted from the best one long ago: 64 * slots, and nine more a step.
    int64_t history_limit;
} nq_decoder_t;

// A decoder holding the start token (state 0, cost 0, the tree's root). The
// arguments are the caller's to check (beam and weight scale positive
// numbers, capacity at least 1). OUT_OF_MEMORY, also for a capacity whose
// token pages (32 * capacity tokens) do not fit an int32 count; everything
// made is released and *out is null on failure.
nq_status_t nq_decoder_init(const nq_graph_t *graph, float beam, int32_t capacity, float weight_scale,
                            nq_decoder_t **out);
// Sets every bound of a step and of a call (keep_limit, budget, work_limit,
// history_limit) as for `slots` slots of the capacity; creation sets them
// for max(capacity, 256). A count beyond any step's needs (2^40) lifts them.
void nq_decoder_set_bounds(nq_decoder_t *decoder, int64_t slots);
// One step. logp holds a Q10 log10 probability (1024 * log10 p) for token 0
// (the blank) and every input label of the graph. With `partial` not null it
// receives a new string (release with free) of the words settled in this
// step, each followed by one space; "" when none, null on failure.
// OUT_OF_MEMORY leaves a consistent decoder (every token and branch the step
// took is released again) that must be reset before the next utterance.
nq_status_t nq_decoder_process(nq_decoder_t *decoder, const int16_t *logp, char **partial);
// The words of the best hypothesis in a final state that are not yet given as
// partial results, joined by single spaces, as a new string (release with
// free); "" when there is none. The decoder is not changed. *text is null on
// OUT_OF_MEMORY.
nq_status_t nq_decoder_flush(const nq_decoder_t *decoder, char **text);
// Back to the state right after creation, with fresh token pages. After a
// failure the decoder may only be reset again or deleted.
nq_status_t nq_decoder_reset(nq_decoder_t *decoder);
// Releases the map (with it every token and branch), the stack, the pool,
// the heap, the tree record and the record, also of a decoder whose reset
// failed; not the graph. Null is ignored.
void nq_decoder_delete(nq_decoder_t *decoder);

#ifdef __cplusplus
}
#endif

#endif
