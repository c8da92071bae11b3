#include "lm/ngram.h"

#include <cstdlib>

#include "lm/word_tree.h"

namespace wt = nq::word_tree;

extern "C" {

void nq_ngram_delete(nq_ngram_t *ngram) {
    if (ngram == nullptr) return;
    if (ngram->root != nullptr) wt::release(ngram->root);
    std::free(ngram);
}

const nq_lexicon_t *nq_ngram_lexicon(const nq_ngram_t *ngram) { return ngram->lexicon; }

int32_t nq_ngram_order(const nq_ngram_t *ngram) { return ngram->order; }

const nq_ngram_node_t *nq_ngram_root(const nq_ngram_t *ngram) { return ngram->root; }

const nq_ngram_node_t *nq_ngram_find(const nq_ngram_t *ngram, const int32_t *words, int32_t count) {
    const nq_ngram_node_t *node = ngram->root;
    for (int32_t k = 0; k < count && node != nullptr; ++k) node = wt::child(node, words[k]);
    return node;
}

double nq_ngram_estimate(const nq_ngram_t *ngram, const int32_t *history, int32_t count, int32_t word) {
    double acc = 1.0;
    // Contexts from the whole history down to the empty one (the root).
    for (int32_t j = 0; j <= count; ++j) {
        const nq_ngram_node_t *context = nq_ngram_find(ngram, history + j, count - j);
        if (context == nullptr) continue;
        const nq_ngram_node_t *hit = wt::child(context, word);
        if (hit != nullptr) return hit->prob * acc;
        acc *= context->backoff;
    }
    return acc / static_cast<double>(nq_lexicon_size(ngram->lexicon));
}

}  // extern "C"
