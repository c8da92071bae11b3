#include "search/decoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "search/node.h"
#include "util/owned.h"

namespace {

using Decoder = nq::Owned<nq_decoder_t, nq_decoder_delete>;

// The largest finite float: a cost not yet known.
constexpr float kFmax = 3.4028235e38f;
// Q10 log10 to log10: exact in single precision.
constexpr float kQ10 = 0.0009765625f;
constexpr int32_t kTokensPerPagePerSlot = 32;
// The bounds below are set per slot of the capacity, but never for fewer
// slots than this, the engine's capacity: a small capacity keeps fewer
// hypotheses, yet the hypotheses of an ordinary model fan out within a step
// as much as ever (a state with an arc per phoneme, a word's back-offs), and
// at capacity 1 a bound of 64 tokens or 4 096 units of work cut into them on
// most steps. What no model may make a step cost is what it may cost at the
// engine's capacity.
constexpr int64_t kLeastBoundSlots = 256;
// The most tokens pruning keeps, per slot: ties at the cut-off beyond it go.
constexpr int64_t kKeptPerSlot = 2;
// The step's budget of tokens in a map, per slot of the capacity, and the
// cut of a step that has not reached it.
constexpr int64_t kBudgetPerSlot = 64;
constexpr float kNoCut = std::numeric_limits<float>::infinity();
// The work a step may do, per slot of the capacity, counting an arc looked
// at as 1 and a token made as kTokenWork (what making one costs beside
// reading an arc, about).
constexpr int64_t kWorkPerSlot = 4096;
constexpr int64_t kLookupWork = 4;
constexpr int64_t kTokenWork = 32;
// The most words one path outputs in a step: a word and, after it, up to
// three said with no phoneme (a sentence end and start, say). A model may
// chain hundreds of such words at negative costs, which would make each step
// output them all and the transcript grow by as many.
constexpr uint8_t kWordsPerStep = 4;
// The tokens a call may keep: kHistoryPerSlot per slot, and kHistoryPerStep
// more for each step taken. Beyond them, the hypotheses whose history parted
// from the best one's more than kHistorySpan steps ago go (see converge).
// One path alone may need 9 a step: its emitting token, up to kWordsPerStep
// word tokens and as many back-off tokens (a back-off lowers the order that
// only a word raises, so over a call there are no more back-offs than words
// and the model's order).
constexpr int64_t kHistoryPerSlot = 64;
constexpr int64_t kHistoryPerStep = 1 + 2 * kWordsPerStep;
constexpr int32_t kHistorySpan = 64;

nq_status_t make_pool(const nq_decoder_t *d, nq_pool_t **out) {
    *out = nullptr;
    const int64_t per_page = static_cast<int64_t>(d->capacity) * kTokensPerPagePerSlot;
    if (per_page > INT32_MAX) return NQ_STATUS_OUT_OF_MEMORY;
    return nq_pool_init(sizeof(nq_node_t), static_cast<int32_t>(per_page), out);
}

// Releases the tree when no start token holds its root: the root's creation
// reference goes, and with it the root.
void release_unheld_tree(nq_decoder_t *d) {
    nq_branch_t *root = nq_tree_root(d->tree);
    --root->refcount;
    nq_branch_delete(root);
    nq_tree_delete(d->tree);
    d->tree = nullptr;
}

// The start token takes over the root's creation reference; when it cannot
// be had, the tree goes.
nq_status_t insert_start_token(nq_decoder_t *d) {
    nq_branch_t *root = nq_tree_root(d->tree);
    nq_node_t *start = nq_node_init(d->pool, nullptr, -1, nq_graph_start_state(d->graph), 0.0f, root, 0, 1);
    if (start == nullptr) {
        release_unheld_tree(d);
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    const nq_status_t status = nq_map_insert(d->map, start);
    if (status != NQ_STATUS_SUCCESS) {
        ++root->refcount;  // released with the tree instead of the token
        nq_node_delete(start);
        release_unheld_tree(d);
    }
    return status;
}

// Prefetch hints into the graph's packed fields (a field of `bits` bits at
// index i starts in word i * bits / 32): the search learns which states it
// will walk a little before it walks them.
void prefetch_field(const nq_bit_field_t *fields, uint64_t i, int32_t bits) {
    __builtin_prefetch(fields + ((i * static_cast<uint64_t>(bits)) >> 5));
}

void prefetch_arc(const nq_graph_t *g, int32_t arc) {
    if (arc < 0) return;
    const auto a = static_cast<uint64_t>(arc);
    prefetch_field(g->inputs, a, g->input_bits);
    prefetch_field(g->outputs, a, g->output_bits);
    prefetch_field(g->targets, a, g->state_bits);
    prefetch_field(g->next_arcs, a, g->arc_bits);
    __builtin_prefetch(g->weights + a);
}

// Where a state's epsilon arcs lie, learnt on the closure's first visit.
enum EpsilonArcs : uint32_t { kUnknown = 0, kNone = 1, kFirstOnly = 2, kAnywhere = 3 };

EpsilonArcs epsilon_arcs(const nq_decoder_t *d, uint32_t s) {
    return static_cast<EpsilonArcs>((d->epsilon_arcs[s >> 2] >> (2 * (s & 3))) & 3u);
}

void learn_epsilon_arcs(nq_decoder_t *d, uint32_t s, EpsilonArcs where) {
    d->epsilon_arcs[s >> 2] = static_cast<uint8_t>(d->epsilon_arcs[s >> 2] | (where << (2 * (s & 3))));
}

// Asks for the first arc of every token's state before a walk over the map
// needs it (two passes, so that the first arc's index is at hand when its
// fields are asked for); with `epsilon_only`, of the states whose epsilon
// arcs are not known to be none.
void prefetch_first_arcs(const nq_decoder_t *d, bool epsilon_only) {
    const nq_graph_t *g = d->graph;
    nq_map_iter_t it = {0, nullptr};
    nq_map_start_iter(d->map, &it);
    do {
        const auto s = static_cast<uint64_t>(it.entry->token->state);
        if (epsilon_only) __builtin_prefetch(d->epsilon_arcs + (s >> 2));
        prefetch_field(g->first_arcs, s, g->arc_bits);
    } while (nq_map_next(d->map, &it) == NQ_STATUS_SUCCESS);
    nq_map_start_iter(d->map, &it);
    do {
        const auto s = static_cast<uint32_t>(it.entry->token->state);
        if (!epsilon_only || epsilon_arcs(d, s) != kNone) prefetch_arc(g, nq_graph_state_arc(g, s, -1));
    } while (nq_map_next(d->map, &it) == NQ_STATUS_SUCCESS);
}

// Releases what the closure's stack still holds after a failure.
void empty_stack(nq_stack_t *stack) {
    while (stack->count > 0) {
        nq_node_t *t = nullptr;
        nq_stack_pop(stack, &t);
        nq_node_delete(t);
    }
}

// Keeps every token of `map` whose cost is at most the capacity-th smallest
// cost, r, but no more than the decoder's keep_limit in all: where a model
// ties every hypothesis (an untrained network, words of one price) all tied
// tokens would survive, tens of thousands a step. Tokens at r beyond the
// bound are dropped, the first ones in map order kept; while they fit, all
// stay. Gives r and the least cost kept.
struct Pruned {
    float r;
    float least;
};

Pruned prune(nq_decoder_t *d, nq_map_t *map) {
    nq_heap_t *heap = d->heap;
    nq_map_iter_t it = {0, nullptr};
    nq_map_start_iter(map, &it);
    do {
        nq_heap_insert(heap, it.entry->token->cost);
    } while (nq_map_next(map, &it) == NQ_STATUS_SUCCESS);
    const float r = heap->items[1];
    // The tokens at r that may stay. When more than the bound are left, the
    // heap is full and holds every cost below r (fewer than the capacity).
    int64_t ties = nq_map_size(map);
    if (ties > d->keep_limit) {
        ties = d->keep_limit;
        for (int32_t i = 1; i <= heap->count; ++i) ties -= heap->items[i] < r;
    }
    heap->count = 0;
    float least = kFmax;
    nq_map_start_iter(map, &it);
    nq_status_t status;
    do {
        const float c = it.entry->token->cost;
        if (c > r || (c == r && --ties < 0)) {
            status = nq_map_remove(map, &it);
        } else {
            if (c < least) least = c;
            status = nq_map_next(map, &it);
        }
    } while (status == NQ_STATUS_SUCCESS);
    return {r, least};
}

// Whether a candidate of cost x for a key that `map` lacks may have a token
// there. A map that has reached the step's budget is pruned first, as at the
// end of the step; from then on the step's cut is the cost that pruning kept
// up to, and a candidate must cost less to enter (see nq_decoder_t).
bool admit_new_key(nq_decoder_t *d, nq_map_t *map, float x) {
    if (nq_map_size(map) >= d->budget) d->cut = prune(d, map).r;
    return x < d->cut;
}

// Whether a token in `state` reached by `arc` continues t's run.
bool stays_in_run(const nq_node_t *t, int32_t state, int32_t arc) { return t->state == state && t->arc == arc; }

// Offers an emitting candidate of cost x extending t to `next` (see
// nq_decoder_process). False only when memory ran out.
//
// A blank or repeat candidate stays in t's state on t's arc with t's words,
// and so do the tokens of the run that t ends. Its predecessor is the run's
// first token rather than t: the walk back at the flush reads only where the
// state changes and the words output, which a run gives once however long
// it is, and stops at the settled branch at the same place, since the whole
// run holds one branch. So a hypothesis that stays put keeps two tokens, not
// a line of tokens as long as it stays (on digital silence many states tie
// for many steps); every token's predecessor is still in the state that it
// was before.
bool offer(nq_decoder_t *d, nq_map_t *next, nq_node_t *t, float x, int32_t arc, int32_t state, uint8_t flag,
           float *best) {
    if (!(x < d->beam + *best)) return true;
    if (x < *best) *best = x;
    if (!(x < d->cut)) return true;
    d->work += kLookupWork;
    nq_node_t *held = nullptr;
    if (nq_map_find(next, state, flag, &held) == NQ_STATUS_SUCCESS) {
        if (held->cost <= x) return true;
    } else if (x >= kFmax || !admit_new_key(d, next, x)) {
        return true;
    }
    nq_branch_t *branch = t->branch;
    if (branch->last_frame < d->frame) branch->last_frame = d->frame;
    ++branch->refcount;
    nq_node_t *prev = t;
    if (stays_in_run(t, state, arc) && t->prev != nullptr && stays_in_run(t->prev, t->state, t->arc) &&
        t->prev->branch == branch) {
        prev = t->prev;
    }
    nq_node_t *made = nq_node_init(d->pool, prev, arc, state, x, branch, t->length + 1, flag);
    if (made == nullptr) {
        --branch->refcount;
        return false;
    }
    d->work += kTokenWork;
    if (nq_map_insert(next, made) != NQ_STATUS_SUCCESS) {
        nq_node_delete(made);
        return false;
    }
    return true;
}

// Every token of the current map extended by the step's vector, into `next`.
nq_status_t extend(nq_decoder_t *d, const int16_t *logp, nq_map_t *next) {
    const nq_graph_t *g = d->graph;
    float best = kFmax;
    const float blank = static_cast<float>(logp[0]) * kQ10;
    prefetch_first_arcs(d, false);
    nq_map_iter_t it = {0, nullptr};
    nq_map_start_iter(d->map, &it);
    do {
        nq_node_t *t = it.entry->token;
        const auto s = static_cast<uint32_t>(t->state);
        const float c = t->cost;
        if (t->flag == 0) {
            const float x = c - static_cast<float>(logp[nq_graph_input(g, static_cast<uint32_t>(t->arc))]) * kQ10;
            if (!offer(d, next, t, x, t->arc, t->state, 0, &best)) return NQ_STATUS_OUT_OF_MEMORY;
        }
        if (!offer(d, next, t, c - blank, t->arc, t->state, 1, &best)) return NQ_STATUS_OUT_OF_MEMORY;
        // A step that has done its work extends the rest by blank and repeat only.
        for (int32_t a = nq_graph_state_arc(g, s, -1), following; a >= 0 && d->work < d->work_limit; a = following) {
            ++d->work;
            const auto arc = static_cast<uint32_t>(a);
            following = nq_graph_state_arc(g, s, a);
            prefetch_arc(g, following);
            const int32_t h = nq_graph_input(g, arc);
            if (h == 0) continue;
            const float x = (d->weight_scale * nq_graph_weight(g, arc) + c) - static_cast<float>(logp[h]) * kQ10;
            if (!offer(d, next, t, x, a, nq_graph_state(g, arc), 0, &best)) return NQ_STATUS_OUT_OF_MEMORY;
        }
    } while (nq_map_next(d->map, &it) == NQ_STATUS_SUCCESS);
    return NQ_STATUS_SUCCESS;
}

// Follows epsilon arc a of t: a token for its target when it passes,
// inserted and pushed.
nq_status_t follow_epsilon(nq_decoder_t *d, nq_node_t *t, uint32_t arc, float threshold) {
    const nq_graph_t *g = d->graph;
    const float x = d->weight_scale * nq_graph_weight(g, arc) + t->cost;
    if (!(x < threshold && x < d->cut)) return NQ_STATUS_SUCCESS;
    const int32_t label = nq_graph_output(g, arc);
    if (label != 0 && t->step_words >= kWordsPerStep) return NQ_STATUS_SUCCESS;
    d->work += kLookupWork;
    const int32_t target = nq_graph_state(g, arc);
    nq_node_t *held = nullptr;
    if (nq_map_find(d->map, target, 1, &held) == NQ_STATUS_SUCCESS) {
        if (!(held->cost > x)) return NQ_STATUS_SUCCESS;
    } else if (!admit_new_key(d, d->map, x)) {
        return NQ_STATUS_SUCCESS;
    }
    nq_branch_t *branch = t->branch;
    if (label != 0) {
        const nq_status_t status = nq_tree_insert_pending(d->tree, t->branch, label, d->frame, &branch);
        if (status != NQ_STATUS_SUCCESS) return status;
    } else {
        if (branch->last_frame < d->frame) branch->last_frame = d->frame;
        ++branch->refcount;
    }
    nq_node_t *made = nq_node_init(d->pool, t, static_cast<int32_t>(arc), target, x, branch, t->length, 1);
    if (made == nullptr) {
        // A child made just now for this token goes again (a pending one at
        // the end of the step).
        --branch->refcount;
        nq_branch_delete(branch);
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    d->work += kTokenWork;
    made->step_words = static_cast<uint8_t>(t->step_words + (label != 0 ? 1 : 0));
    const nq_status_t status = nq_map_insert(d->map, made);
    if (status != NQ_STATUS_SUCCESS) {
        nq_node_delete(made);
        return status;
    }
    return nq_stack_push(d->stack, made);
}

// Follows every epsilon arc of t's state in list order. Most states have
// none, and a language-model state usually only its back-off arc, first in
// its list: once a state's arcs have been walked, later visits skip the arcs
// that cannot be epsilon arcs.
nq_status_t expand_epsilon(nq_decoder_t *d, nq_node_t *t, float threshold) {
    const nq_graph_t *g = d->graph;
    const auto s = static_cast<uint32_t>(t->state);
    const EpsilonArcs known = epsilon_arcs(d, s);
    if (known == kNone) return NQ_STATUS_SUCCESS;
    int32_t a = nq_graph_state_arc(g, s, -1);
    ++d->work;
    if (known == kFirstOnly) return follow_epsilon(d, t, static_cast<uint32_t>(a), threshold);
    bool first = true;
    EpsilonArcs seen = kNone;
    for (; a >= 0; a = nq_graph_state_arc(g, s, a), first = false, ++d->work) {
        // Out of work, the walk stops short and teaches nothing.
        if (d->work >= d->work_limit) return NQ_STATUS_SUCCESS;
        const auto arc = static_cast<uint32_t>(a);
        if (nq_graph_input(g, arc) != 0) continue;
        seen = first ? kFirstOnly : kAnywhere;
        const nq_status_t status = follow_epsilon(d, t, arc, threshold);
        if (status != NQ_STATUS_SUCCESS) return status;
    }
    if (known == kUnknown) learn_epsilon_arcs(d, s, seen);
    return NQ_STATUS_SUCCESS;
}

// Depth first from every token of the map, with the threshold fixed at the
// best cost plus the beam for the whole closure.
nq_status_t close_epsilon(nq_decoder_t *d) {
    prefetch_first_arcs(d, true);
    nq_map_iter_t it = {0, nullptr};
    float m = kFmax;
    nq_map_start_iter(d->map, &it);
    do {
        nq_node_t *t = it.entry->token;
        const nq_status_t status = nq_stack_push(d->stack, t);
        if (status != NQ_STATUS_SUCCESS) return status;
        if (t->cost < m) m = t->cost;
    } while (nq_map_next(d->map, &it) == NQ_STATUS_SUCCESS);
    const float threshold = m + d->beam;
    while (d->stack->count > 0) {
        nq_node_t *t = nullptr;
        nq_stack_pop(d->stack, &t);
        // Replaced or pruned in the map since it was pushed, or the step is
        // out of work: not expanded.
        if (t->refcount == 0 || d->work >= d->work_limit) {
            nq_node_delete(t);
            continue;
        }
        // Held while its arcs are followed: pruning on the way may take it
        // out of the map.
        ++t->refcount;
        const nq_status_t status = expand_epsilon(d, t, threshold);
        --t->refcount;
        nq_node_delete(t);
        if (status != NQ_STATUS_SUCCESS) return status;
    }
    return NQ_STATUS_SUCCESS;
}

// The lowest-cost token of the map, the first in map order of equal ones.
nq_node_t *best_token(const nq_map_t *map) {
    nq_map_iter_t it = {0, nullptr};
    nq_map_start_iter(map, &it);
    nq_node_t *best = it.entry->token;
    while (nq_map_next(map, &it) == NQ_STATUS_SUCCESS) {
        if (it.entry->token->cost < best->cost) best = it.entry->token;
    }
    return best;
}

// Whether t's history passes through `h`, the token of the best history at
// `length` emitting steps: walks back to the first token of at most that
// length, or to one marked by an earlier walk, and marks every token on the
// way with the answer (1 yes, 2 no), recording them in `marked`.
bool passes_through(nq_node_t *t, int32_t length, const nq_node_t *h, std::vector<nq_node_t *> *marked) {
    const size_t from = marked->size();
    nq_node_t *u = t;
    uint8_t answer = 0;
    for (;; u = u->prev) {
        if (u->mark != 0) {
            answer = u->mark;
            break;
        }
        marked->push_back(u);
        // The start token, the first of every history, has length 0.
        if (u->length <= length) {
            answer = u == h ? 1 : 2;
            break;
        }
    }
    for (size_t i = from; i < marked->size(); ++i) (*marked)[i]->mark = answer;
    return answer == 1;
}

// Keeps what the call holds of its histories within the decoder's
// history_limit and kHistoryPerStep more tokens a step. Hypotheses that tie for
// good while each outputs words or moves on every step (lines of them that
// never meet) would keep a line of tokens each, and no pruning ends a line
// that ties. Past the bound, the hypotheses whose history parted from the
// best one's (the lowest cost, the first in map order of equal ones) more
// than kHistorySpan steps ago go, with what only they held. No real model's
// hypotheses keep apart so long and so many: there the bound is never met.
void converge(nq_decoder_t *d) {
    if (nq_pool_size(d->pool) <= d->history_limit + kHistoryPerStep * int64_t{d->frame}) return;
    const nq_node_t *best = best_token(d->map);
    const int32_t length = best->length - kHistorySpan;
    if (length < 1) return;
    const nq_node_t *h = best;
    while (h->length > length) h = h->prev;
    std::vector<nq_node_t *> marked;
    std::vector<bool> keep;
    nq_map_iter_t it = {0, nullptr};
    try {
        nq_map_start_iter(d->map, &it);
        do {
            keep.push_back(passes_through(it.entry->token, length, h, &marked));
        } while (nq_map_next(d->map, &it) == NQ_STATUS_SUCCESS);
    } catch (const std::bad_alloc &) {
        keep.clear();  // without memory the histories stay as they are
    }
    for (nq_node_t *t : marked) t->mark = 0;
    if (keep.empty()) return;
    nq_map_start_iter(d->map, &it);
    nq_status_t status = NQ_STATUS_SUCCESS;
    for (size_t i = 0; status == NQ_STATUS_SUCCESS; ++i) {
        status = keep[i] ? nq_map_next(d->map, &it) : nq_map_remove(d->map, &it);
    }
}

// Costs are sums over the whole utterance, and single precision loses a
// language model's small differences once they grow large: by 2^21 (hours of
// noisy audio) one cost byte at the weight scale 0.6 rounds away, and by 2^23
// an epsilon cycle of positive weight lowers costs on every turn. So once the
// best cost reaches 2^14 in magnitude, every live token's cost drops by the
// best cost's sign and leading power of two. The shift is exact for every
// token within 2^13 of the best (for positive costs, for every token below
// 2^24 times the shift), so no comparison between them changes, and one
// further off may round but never past another. The beam, the closure's
// threshold and pruning are measured from each step's own costs, and the
// flush compares live tokens only; the costs of tokens that only histories
// hold are not read again and keep their old base.
constexpr float kRebaseAt = 16384.0f;

void rebase(nq_decoder_t *d, float least) {
    // An infinite best (a weight scale near the float range) has no shift.
    if ((least < kRebaseAt && least > -kRebaseAt) || std::isinf(least)) return;
    uint32_t bits = 0;
    std::memcpy(&bits, &least, sizeof bits);
    bits &= 0xff800000u;  // sign and exponent
    float shift = 0.0f;
    std::memcpy(&shift, &bits, sizeof shift);
    nq_map_iter_t it = {0, nullptr};
    nq_map_start_iter(d->map, &it);
    do {
        it.entry->token->cost -= shift;
    } while (nq_map_next(d->map, &it) == NQ_STATUS_SUCCESS);
}

// The words settled in this step, each followed by a space. When the text
// cannot be had the words stay unsettled, to be reported later.
nq_status_t settle(nq_decoder_t *d, char **partial) {
    nq_branch_t *const current = nq_tree_current(d->tree);
    int32_t count = 0;
    int32_t *labels = nullptr;
    const nq_status_t status = nq_tree_partial_outputs(d->tree, d->frame, &count, &labels);
    if (status != NQ_STATUS_SUCCESS) return status;
    nq::Malloced<int32_t> owned(labels);
    size_t bytes = 1;
    for (int32_t i = 0; i < count; ++i) bytes += std::strlen(nq_graph_word(d->graph, labels[i])) + 1;
    char *text = static_cast<char *>(std::malloc(bytes));
    if (text == nullptr) {
        d->tree->current = current;
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    char *at = text;
    for (int32_t i = 0; i < count; ++i) {
        const char *word = nq_graph_word(d->graph, labels[i]);
        const size_t n = std::strlen(word);
        std::memcpy(at, word, n);
        at[n] = ' ';
        at += n + 1;
    }
    *at = '\0';
    *partial = text;
    return NQ_STATUS_SUCCESS;
}

char *empty_string() { return static_cast<char *>(std::calloc(1, 1)); }

}  // namespace

extern "C" {

nq_status_t nq_decoder_init(const nq_graph_t *graph, float beam, int32_t capacity, float weight_scale,
                            nq_decoder_t **out) {
    *out = nullptr;
    Decoder d(static_cast<nq_decoder_t *>(std::calloc(1, sizeof(nq_decoder_t))));
    if (!d) return NQ_STATUS_OUT_OF_MEMORY;
    d->graph = graph;
    d->beam = beam;
    d->capacity = capacity;
    d->weight_scale = weight_scale;
    nq_decoder_set_bounds(d.get(), std::max<int64_t>(capacity, kLeastBoundSlots));
    d->cut = kNoCut;
    nq_status_t status = make_pool(d.get(), &d->pool);
    if (status == NQ_STATUS_SUCCESS) status = nq_map_init(capacity, &d->map);
    if (status == NQ_STATUS_SUCCESS) status = nq_stack_init(capacity, &d->stack);
    if (status == NQ_STATUS_SUCCESS) status = nq_heap_init(capacity, &d->heap);
    if (status == NQ_STATUS_SUCCESS) {
        const size_t states = static_cast<size_t>(nq_graph_num_states(graph));
        d->epsilon_arcs = static_cast<uint8_t *>(std::calloc(states / 4 + 1, 1));
        if (d->epsilon_arcs == nullptr) status = NQ_STATUS_OUT_OF_MEMORY;
    }
    // The tree last: its root belongs to the start token, made right after it.
    if (status == NQ_STATUS_SUCCESS) status = nq_tree_init(&d->tree);
    if (status == NQ_STATUS_SUCCESS) status = insert_start_token(d.get());
    if (status != NQ_STATUS_SUCCESS) return status;
    *out = d.release();
    return NQ_STATUS_SUCCESS;
}

void nq_decoder_set_bounds(nq_decoder_t *decoder, int64_t slots) {
    decoder->keep_limit = kKeptPerSlot * slots;
    decoder->budget = static_cast<int32_t>(std::min<int64_t>(kBudgetPerSlot * slots, INT32_MAX));
    decoder->work_limit = kWorkPerSlot * slots;
    decoder->history_limit = kHistoryPerSlot * slots;
}

nq_status_t nq_decoder_process(nq_decoder_t *decoder, const int16_t *logp, char **partial) {
    if (partial != nullptr) *partial = nullptr;
    nq_decoder_t *d = decoder;
    ++d->frame;
    d->cut = kNoCut;
    d->work = 0;
    nq_map_t *made = nullptr;
    nq_status_t status = nq_map_init(d->capacity, &made);
    if (status == NQ_STATUS_SUCCESS) {
        status = extend(d, logp, made);
        if (status != NQ_STATUS_SUCCESS) nq_map_delete(made);
    }
    if (status != NQ_STATUS_SUCCESS) {
        // Nothing of the step is left: the old tokens stay the live ones.
        --d->frame;
        return status;
    }
    nq_map_delete(d->map);
    d->map = made;

    status = close_epsilon(d);
    if (status != NQ_STATUS_SUCCESS) {
        empty_stack(d->stack);
        nq_tree_link_pending(d->tree);
        return status;
    }
    d->stack->count = 0;
    rebase(d, prune(d, d->map).least);
    nq_tree_link_pending(d->tree);
    converge(d);
    if (partial == nullptr) return NQ_STATUS_SUCCESS;
    return settle(d, partial);
}

nq_status_t nq_decoder_flush(const nq_decoder_t *decoder, char **text) {
    *text = nullptr;
    const nq_graph_t *g = decoder->graph;
    const nq_node_t *chosen = nullptr;
    float best = kFmax;
    nq_map_iter_t it = {0, nullptr};
    nq_map_start_iter(decoder->map, &it);
    do {
        const nq_node_t *t = it.entry->token;
        if (nq_graph_is_final(g, static_cast<uint32_t>(t->state)) && t->cost <= best) {
            chosen = t;
            best = t->cost;
        }
    } while (nq_map_next(decoder->map, &it) == NQ_STATUS_SUCCESS);

    // Walks back to the settled part of the history, calling word(label) for
    // each word output on the way, latest first. A run of tokens in one state
    // (blank and repeat extensions of a word's token) gives its word once.
    const nq_branch_t *current = nq_tree_current(decoder->tree);
    auto walk = [&](auto word) {
        int32_t previous = -1;
        for (const nq_node_t *t = chosen; t != nullptr && t->branch != current; t = t->prev) {
            if (t->state != previous && t->arc >= 0) {
                const int32_t label = nq_graph_output(g, static_cast<uint32_t>(t->arc));
                if (label > 0) word(label);
            }
            previous = t->state;
        }
    };
    size_t bytes = 0;
    walk([&](int32_t label) { bytes += std::strlen(nq_graph_word(g, label)) + 1; });
    if (bytes == 0) {
        *text = empty_string();
        return *text != nullptr ? NQ_STATUS_SUCCESS : NQ_STATUS_OUT_OF_MEMORY;
    }
    char *out = static_cast<char *>(std::malloc(bytes));
    if (out == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    // The words come latest first: fill from the end.
    size_t end = bytes - 1;
    out[end] = '\0';
    walk([&](int32_t label) {
        const char *word = nq_graph_word(g, label);
        const size_t n = std::strlen(word);
        if (end < bytes - 1) out[end] = ' ';
        end -= n;
        std::memcpy(out + end, word, n);
        if (end > 0) --end;
    });
    *text = out;
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_decoder_reset(nq_decoder_t *decoder) {
    nq_decoder_t *d = decoder;
    nq_map_delete(d->map);
    d->map = nullptr;
    d->stack->count = 0;
    d->heap->count = 0;
    nq_tree_delete(d->tree);
    d->tree = nullptr;
    nq_status_t status = nq_tree_init(&d->tree);
    if (status != NQ_STATUS_SUCCESS) return status;
    nq_pool_delete(d->pool);
    status = make_pool(d, &d->pool);
    if (status == NQ_STATUS_SUCCESS) status = nq_map_init(d->capacity, &d->map);
    if (status == NQ_STATUS_SUCCESS) {
        d->frame = 0;
        status = insert_start_token(d);
    }
    // A new root that no start token holds goes with its tree.
    if (status != NQ_STATUS_SUCCESS && d->tree != nullptr) release_unheld_tree(d);
    return status;
}

void nq_decoder_delete(nq_decoder_t *decoder) {
    if (decoder == nullptr) return;
    nq_map_delete(decoder->map);
    nq_stack_delete(decoder->stack);
    nq_pool_delete(decoder->pool);
    nq_heap_delete(decoder->heap);
    nq_tree_delete(decoder->tree);
    std::free(decoder->epsilon_arcs);
    std::free(decoder);
}

}  // extern "C"
