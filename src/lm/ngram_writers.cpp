#include "lm/ngram_writers.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "lm/block.h"
#include "lm/mgram.h"
#include "lm/word_tree.h"
#include "util/file.h"
#include "util/owned.h"

namespace {

namespace wt = nq::word_tree;
using Node = const nq_ngram_node_t;

using nq::TextFile;

// Opens the text, lets `body(text)` write it (false when a walk ran out of
// memory) and closes it.
template <class Body>
nq_status_t write_text(const char *path, Body body) {
    return nq::write_text(nq_fopen(path, "w"), body);
}

// Calls visit(node, path) for every node at depth k in pre-order; path[j]
// is the node at depth j + 1 on the way (path[k - 1] the node itself). False
// when the walk's stack could not grow.
template <class Visit>
bool for_depth(const nq_ngram_t *ngram, int32_t k, std::vector<Node *> *path, Visit visit) {
    return wt::walk(ngram->root, [&](Node *node, int32_t depth) {
        if (depth > 0) (*path)[static_cast<size_t>(depth - 1)] = node;
        if (depth == k) {
            visit(node, *path);
            return false;
        }
        return depth < k;
    });
}

// Nodes per depth (depth 0 the root), leaves, the deepest level, and what
// makes a model unwritable: a word id below the root that is not one of the
// lexicon's, a probability or back-off weight that is negative or not a
// finite number, and (for the ARPA text, which writes logarithms) one of the
// values it writes whose logarithm is not finite.
struct Census {
    std::vector<int64_t> at_depth;
    int64_t nodes = 0;
    int64_t leaves = 0;
    int32_t deepest = 0;
    bool words_in_lexicon = true;
    bool values_sound = true;
    bool logarithms_finite = true;
};

bool sound(double v) { return std::isfinite(v) && v >= 0.0; }

bool finite_log(double v) { return std::isfinite(std::log10(v)); }

// Whether the ARPA text writes the node's back-off weight: below the highest
// order, and only when it is not 1 (a missing weight reads as 1).
bool writes_backoff(Node *node, int32_t depth, int32_t order) { return depth < order && node->backoff != 1.0; }

nq_status_t take_census(const nq_ngram_t *ngram, Census *census) {
    const int32_t vocabulary = nq_lexicon_size(ngram->lexicon);
    const int32_t order = ngram->order;
    try {
        census->at_depth.assign(static_cast<size_t>(order > 0 ? order : 0) + 1, 0);
        const bool walked = wt::walk(ngram->root, [&](Node *node, int32_t depth) {
            if (static_cast<size_t>(depth) >= census->at_depth.size()) census->at_depth.resize(depth + 1, 0);
            ++census->at_depth[static_cast<size_t>(depth)];
            ++census->nodes;
            if (node->num_children == 0) ++census->leaves;
            if (depth > census->deepest) census->deepest = depth;
            if (!sound(node->prob) || !sound(node->backoff)) census->values_sound = false;
            if (depth > 0) {
                if (node->word < 0 || node->word >= vocabulary) census->words_in_lexicon = false;
                if (!finite_log(node->prob)) census->logarithms_finite = false;
                if (writes_backoff(node, depth, order) && !finite_log(node->backoff)) {
                    census->logarithms_finite = false;
                }
            }
            return true;
        });
        return walked ? NQ_STATUS_SUCCESS : NQ_STATUS_OUT_OF_MEMORY;
    } catch (const std::bad_alloc &) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
}

// An ARPA line holds its words separated by blanks: a word that is empty or
// holds a blank (a byte that C's isspace takes as one) would read back as
// other words.
bool arpa_word(const char *word) {
    if (*word == '\0') return false;
    for (const char *p = word; *p != '\0'; ++p) {
        // Space, then tab, newline, vertical tab, form feed, carriage return.
        if (*p == ' ' || (*p >= '\t' && *p <= '\r')) return false;
    }
    return true;
}

// The stored byte of a probability or back-off weight.
int8_t stored_byte(double v) { return nq_mgram_saturate_byte(static_cast<float>(std::log10(v)) * 8.0f); }

double cost(double v) { return v > 0.0 ? -std::log10(v) : 16.0; }

}  // namespace

extern "C" {

nq_status_t nq_ngram_save_arpa(const nq_ngram_t *ngram, const char *path) {
    Census census;
    const nq_status_t counted = take_census(ngram, &census);
    if (counted != NQ_STATUS_SUCCESS) return counted;
    const nq_lexicon_t *lexicon = ngram->lexicon;
    const int32_t vocabulary = nq_lexicon_size(lexicon);
    const Node *root = ngram->root;
    const int32_t order = ngram->order;
    // Refused before the file is touched: the texts of the words come from
    // the lexicon by id, every unigram line names a lexicon word, and no line
    // may say nan or inf. The unigram ids ascend within the lexicon, so the
    // words without one are the vocabulary less the root's children.
    if (!census.words_in_lexicon || !census.values_sound || !census.logarithms_finite) {
        return NQ_STATUS_INVALID_ARGUMENT;
    }
    if (order >= 1) {
        for (int32_t w = 0; w < vocabulary; ++w) {
            if (!arpa_word(nq_lexicon_decode(lexicon, w))) return NQ_STATUS_INVALID_ARGUMENT;
        }
        if (root->num_children < vocabulary && !finite_log(root->backoff / static_cast<double>(vocabulary))) {
            return NQ_STATUS_INVALID_ARGUMENT;
        }
    }
    return write_text(path, [&](TextFile &text) {
        std::vector<Node *> words(static_cast<size_t>(order > 0 ? order : 0));
        text.print("\n\\data\\\n");
        for (int32_t k = 1; k <= order; ++k) {
            // Unigrams: the root's children and a line for every other word.
            const int64_t lines = k == 1 ? vocabulary : census.at_depth[static_cast<size_t>(k)];
            text.print("ngram %d=%d\n", k, static_cast<int32_t>(lines));
        }
        text.print("\n");
        bool walked = true;
        for (int32_t k = 1; k <= order && walked; ++k) {
            text.print("\\%d-grams:\n", k);
            walked = for_depth(ngram, k, &words, [&](Node *node, const std::vector<Node *> &line) {
                text.print("%f\t", std::log10(node->prob));
                for (int32_t j = 0; j + 1 < k; ++j) text.print("%s ", nq_lexicon_decode(lexicon, line[j]->word));
                text.print("%s", nq_lexicon_decode(lexicon, node->word));
                if (writes_backoff(node, k, order)) text.print("\t%f", std::log10(node->backoff));
                text.print("\n");
            });
            if (k == 1) {
                // What the root's back-off gives a word without a unigram.
                const double missing = std::log10(root->backoff / static_cast<double>(vocabulary));
                int32_t next = 0;  // position among the root's children, ascending
                for (int32_t w = 0; w < vocabulary; ++w) {
                    while (next < root->num_children && root->children[next]->word < w) ++next;
                    if (next < root->num_children && root->children[next]->word == w) continue;
                    text.print("%f\t%s\n", missing, nq_lexicon_decode(lexicon, w));
                }
            }
            text.print("\n");
        }
        text.print("\\end\\\n");
        return walked;
    });
}

nq_status_t nq_ngram_save_weights(const nq_ngram_t *ngram, const char *path) {
    Census census;
    const nq_status_t counted = take_census(ngram, &census);
    if (counted != NQ_STATUS_SUCCESS) return counted;
    if (!census.values_sound) return NQ_STATUS_INVALID_ARGUMENT;
    const int32_t order = ngram->order;
    return write_text(path, [&](TextFile &text) {
        std::vector<Node *> words(static_cast<size_t>(order > 0 ? order : 0));
        bool walked = true;
        for (int32_t k = 0; k <= order && walked; ++k) {
            walked = for_depth(ngram, k, &words, [&](Node *node, const std::vector<Node *> &) {
                text.print("%.3f %.3f ", cost(node->prob), cost(node->backoff));
            });
            text.print("\n");
        }
        return walked;
    });
}

nq_status_t nq_ngram_save(const nq_ngram_t *ngram, const char *path) {
    Census census;
    nq_status_t status = take_census(ngram, &census);
    if (status != NQ_STATUS_SUCCESS) return status;
    // A field wider than the lexicon allows would spill into its neighbour;
    // the readers refuse deeper trees.
    if (!census.words_in_lexicon || !census.values_sound || census.deepest > NQ_LM_MAX_ORDER ||
        census.nodes > INT32_MAX) {
        return NQ_STATUS_INVALID_ARGUMENT;
    }
    const int32_t word_bits = nq_mgram_block_word_bits(nq_lexicon_size(ngram->lexicon));
    nq_mgram_block_layout_t layout;
    uint8_t *bytes = nullptr;
    status = nq_mgram_block_create(static_cast<int32_t>(census.nodes), static_cast<int32_t>(census.leaves), word_bits,
                                   &layout, &bytes);
    if (status != NQ_STATUS_SUCCESS) return status;
    nq::Malloced<uint8_t> block(bytes);
    // The block is malloc'ed and its word-field and shape areas start on
    // whole words.
    auto *fields = reinterpret_cast<nq_bit_field_t *>(bytes + 16);
    auto *shape = reinterpret_cast<nq_bit_field_t *>(bytes + layout.shape_at);
    uint8_t *prob = bytes + layout.prob_at;
    uint8_t *backoff = bytes + layout.backoff_at;
    const bool stored = wt::store(ngram->root, shape, fields, word_bits, [&](Node *node, uint64_t k) {
        prob[k] = static_cast<uint8_t>(stored_byte(node->prob));
        if (node->num_children > 0) *backoff++ = static_cast<uint8_t>(stored_byte(node->backoff));
    });
    if (!stored) return NQ_STATUS_OUT_OF_MEMORY;
    return nq_block_save(path, static_cast<int64_t>(layout.total), bytes);
}

}  // extern "C"
