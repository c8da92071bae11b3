// Estimated back-off n-gram model in double precision, built from a count
// file: probabilities are relative frequencies of the stored counts, and a
// history's back-off weight spreads the mass its counts leave over the words
// it has not seen, in proportion to what the next shorter history gives them.
// Tool side only: it is pruned, given a unigram for every lexicon word, and
// written out as an ARPA text, a weight text or a language-model block.
//
// The tree is a word tree (lm/word_tree.h): every node owns an array of
// exactly `num_children` child pointers, strictly ascending by word id, so
// the nq::word_tree walks serve it as they serve sets and count trees.
#ifndef NQ_LM_NGRAM_H
#define NQ_LM_NGRAM_H

#include <stdint.h>

#include "lm/lexicon.h"
#include "lm/mgram.h"
#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nq_ngram_node nq_ngram_node_t;
struct nq_ngram_node {
    int32_t word;                // word id; -1 in the root
    int64_t count;               // stored count of the n-gram (the root's: the total); 0 for added unigrams
    double prob;                 // probability of the word after the parent's history; 0 in the root
    double backoff;              // back-off weight of the node's history; 1 when created
    int32_t num_children;        //
    int32_t pruned;              // 1 while pruning has removed it and its parent has not yet closed up; else 0
    nq_ngram_node_t **children;  // owned, strictly ascending by word; null without children
    // While nq_ngram_init estimates: the node of the longest proper suffix of
    // the node's word path that the tree holds (the root for a unigram, null
    // for the root). Null at every other time.
    const nq_ngram_node_t *suffix;
};

typedef struct {
    const nq_lexicon_t *lexicon;  // borrowed; must outlive the model and stay unchanged
    int32_t order;                // depth of the deepest node when built; pruning keeps it
    nq_ngram_node_t *root;        // owned: the empty history
    // Work done, for tests and benchmarks (nothing reads them): children
    // searched for by estimation and pruning, and children moved by pruning.
    // Plain increments, never reset.
    int64_t searches;
    int64_t moves;
} nq_ngram_t;

// Reads the count file at `count_path` and estimates the model over `lexicon`.
// *ngram is null first and holds the model only on SUCCESS. Statuses: those of
// reading the file; INVALID_ARGUMENT for a malformed file (header out of
// range, too short for what it announces, a shape of more nodes than it
// announces, a node deeper than NQ_LM_MAX_ORDER, siblings not strictly
// ascending by word, a word id outside the lexicon, a root field other than
// 0) and for counts that are not consistent (each node at least 1 and at
// least the sum of its children's, sums within 64 bits); OUT_OF_MEMORY.
nq_status_t nq_ngram_init(const char *count_path, const nq_lexicon_t *lexicon, nq_ngram_t **ngram);
// Releases the model, not the lexicon. Accepts null.
void nq_ngram_delete(nq_ngram_t *ngram);

// Removes leaf n-grams that back-off already prices at least as well, or whose
// removal costs less than `threshold` (log10 difference weighted by the
// n-gram's share of the total count); a node that loses its last child is
// tested in the same call. Leaves examined get back-off weight 1.
// OUT_OF_MEMORY, with the model unchanged, when the walk's memory cannot be
// had.
nq_status_t nq_ngram_prune(nq_ngram_t *ngram, double threshold);
// Gives every lexicon word without a unigram probability one: the root's
// back-off weight over L, with count 0. A model of order 0 that gets unigrams
// becomes of order 1, so that every writer writes them. OUT_OF_MEMORY leaves
// the model as it was.
nq_status_t nq_ngram_add_singletons(nq_ngram_t *ngram);

// Probability of `word` after the `count` words of `history`, backing off
// through ever shorter histories to a uniform price over the lexicon.
double nq_ngram_estimate(const nq_ngram_t *ngram, const int32_t *history, int32_t count, int32_t word);

const nq_lexicon_t *nq_ngram_lexicon(const nq_ngram_t *ngram);
int32_t nq_ngram_order(const nq_ngram_t *ngram);
const nq_ngram_node_t *nq_ngram_root(const nq_ngram_t *ngram);
// Node of a word sequence (the root for count 0), null when absent.
const nq_ngram_node_t *nq_ngram_find(const nq_ngram_t *ngram, const int32_t *words, int32_t count);

// 1 when the compact model holds the same tree, in the same child order, with
// cost bytes within one unit of the estimated probabilities and back-off
// weights (an estimated 0 requiring the cost 127); else 0.
int nq_mgram_is_equivalent(const nq_mgram_t *mgram, const nq_ngram_t *ngram);

#ifdef __cplusplus
}

#include <cmath>
#include <new>
#include <utility>
#include <vector>

namespace nq::ngram {

// A cost byte against an estimated probability or back-off weight: an exact
// 0 needs the cost 127; otherwise the byte may be off by one unit (1/8 log10)
// either way, which absorbs the truncation of the stored bytes. A value whose
// logarithm is not a number passes.
inline bool cost_matches(int8_t cost, double value) {
    if (value == 0.0) return cost == 127;
    const double gap = static_cast<double>(static_cast<float>(cost) * 0.125f) + std::log10(value);
    return !(std::fabs(gap) > 0.125);
}

// Whether a model of cost bytes (nodes by index, the root 0) holds the
// estimated model's tree: the same words, the same number of children, the
// k-th child of each node matching the k-th of its counterpart, and every
// probability and back-off byte matching by cost_matches. The model is read
// through word(i), forward(i), backoff(i) and each_child(i, f), which calls
// f(c) for every child c of i in the model's order. Walks with a heap stack;
// 0 also when that stack cannot grow.
template <class Word, class Forward, class Backoff, class EachChild>
int is_equivalent(const nq_ngram_t *ngram, Word word, Forward forward, Backoff backoff, EachChild each_child) {
    try {
        std::vector<std::pair<int32_t, const nq_ngram_node_t *>> pending = {{0, ngram->root}};
        while (!pending.empty()) {
            // Plain names, not a structured binding: the lambdas below capture
            // them, which clang before 16 refuses for bindings.
            const int32_t i = pending.back().first;
            const nq_ngram_node_t *e = pending.back().second;
            pending.pop_back();
            if (word(i) != e->word || !cost_matches(forward(i), e->prob) || !cost_matches(backoff(i), e->backoff)) {
                return 0;
            }
            int32_t k = 0;
            each_child(i, [&](int32_t) { ++k; });
            if (k != e->num_children) return 0;
            k = 0;
            each_child(i, [&](int32_t c) { pending.emplace_back(c, e->children[k++]); });
        }
        return 1;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

}  // namespace nq::ngram
#endif

#endif
