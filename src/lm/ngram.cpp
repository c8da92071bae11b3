#include "lm/ngram.h"

#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "lm/count.h"
#include "lm/word_tree.h"
#include "util/owned.h"

namespace wt = nq::word_tree;

namespace {

using Ngram = nq::Owned<nq_ngram_t, nq_ngram_delete>;

nq_ngram_node_t *make_node(int32_t word) {
    nq_ngram_node_t *node = wt::make<nq_ngram_node_t>(word);
    if (node != nullptr) node->backoff = 1.0;
    return node;
}

double vocabulary(const nq_ngram_t *ngram) { return static_cast<double>(nq_lexicon_size(ngram->lexicon)); }

// Probabilities of h's children and h's back-off weight; `path` holds the d
// words of h. Every depth below d is final.
void estimate_node(const nq_ngram_t *ngram, nq_ngram_node_t *h, const int32_t *path, int32_t d) {
    const auto a = static_cast<double>(h->count);
    if (h->num_children == 0) {
        h->backoff = a / a;
        return;
    }
    double s = 0.0;
    for (int32_t k = 0; k < h->num_children; ++k) {
        nq_ngram_node_t *child = h->children[k];
        child->prob = static_cast<double>(child->count) / a;
        s += static_cast<double>(child->count);
    }
    // What the history shortened by its first word gives the same words; the
    // empty history's estimate is 1 / L.
    double b = 1.0;
    for (int32_t k = 0; k < h->num_children; ++k) {
        b -= d == 0 ? 1.0 / vocabulary(ngram) : nq_ngram_estimate(ngram, path + 1, d - 1, h->children[k]->word);
    }
    if (!(b > 1e-8)) {
        h->backoff = 0.001;
        return;
    }
    const double r = (a - s) / a;
    h->backoff = r == 0.0 ? 0.001 : r / b;
}

// Depth by depth, each pass over the nodes of one depth in pre-order.
bool estimate(nq_ngram_t *ngram) {
    try {
        std::vector<int32_t> path(static_cast<size_t>(ngram->order));
        for (int32_t d = 0; d < ngram->order; ++d) {
            const bool walked = wt::walk(ngram->root, [&](nq_ngram_node_t *node, int32_t depth) {
                if (depth > 0) path[static_cast<size_t>(depth - 1)] = node->word;
                if (depth < d) return true;
                estimate_node(ngram, node, path.data(), d);
                return false;
            });
            if (!walked) return false;
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

}  // namespace

extern "C" {

nq_status_t nq_ngram_init(const char *count_path, const nq_lexicon_t *lexicon, nq_ngram_t **ngram) {
    *ngram = nullptr;
    // The writers size their word fields from the lexicon: an id beyond it
    // must not get in.
    const int32_t size = nq_lexicon_size(lexicon);
    nq_ngram_node_t *root = nullptr;
    int32_t depth = 0;
    const nq_status_t status = nq::read_count_file(
        count_path, make_node, make_node,
        [size](nq_ngram_node_t *node, uint64_t value, int32_t word) {
            node->count = static_cast<int64_t>(value);
            return word < size ? NQ_STATUS_SUCCESS : NQ_STATUS_INVALID_ARGUMENT;
        },
        &root, &depth);
    if (status != NQ_STATUS_SUCCESS) return status;

    Ngram model(static_cast<nq_ngram_t *>(std::calloc(1, sizeof(nq_ngram_t))));
    if (!model) {
        wt::release(root);
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    model->lexicon = lexicon;
    model->order = depth;
    model->root = root;
    const int32_t consistent =
        nq::counts_consistent(model->root, [](const nq_ngram_node_t *node) { return node->count; });
    if (consistent < 0) return NQ_STATUS_OUT_OF_MEMORY;
    if (consistent == 0) return NQ_STATUS_INVALID_ARGUMENT;
    if (!estimate(model.get())) return NQ_STATUS_OUT_OF_MEMORY;
    *ngram = model.release();
    return NQ_STATUS_SUCCESS;
}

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

nq_status_t nq_ngram_prune(nq_ngram_t *ngram, double threshold) {
    struct Frame {
        nq_ngram_node_t *node;
        int32_t next;  // the child to walk next, from the last to the first
    };
    nq_ngram_node_t *root = ngram->root;
    const auto total = static_cast<double>(root->count);
    // The walk's memory is had in full before anything is removed (one frame
    // and one path entry per level; the order is the deepest level), so that
    // a model is either pruned whole or left as it was.
    std::vector<Frame> stack;
    std::vector<int32_t> path;  // path[d]: the word of the node being walked at depth d + 1
    try {
        stack.reserve(static_cast<size_t>(ngram->order) + 1);
        path.reserve(static_cast<size_t>(ngram->order) + 1);
    } catch (const std::bad_alloc &) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    stack.push_back({root, root->num_children - 1});
    while (!stack.empty()) {
        Frame &top = stack.back();
        const size_t d = stack.size() - 1;  // depth of top.node
        if (top.next >= 0) {
            nq_ngram_node_t *c = top.node->children[top.next];
            if (path.size() <= d) path.resize(d + 1);
            path[d] = c->word;
            stack.push_back({c, c->num_children - 1});
            continue;
        }
        stack.pop_back();
        if (stack.empty()) break;
        // The subtree of the parent's current child is pruned: test the
        // child itself when it is now a leaf.
        Frame &parent = stack.back();
        nq_ngram_node_t *node = parent.node;
        nq_ngram_node_t *c = node->children[parent.next];
        if (c->num_children == 0) {
            c->backoff = 1.0;
            const double p = std::log10(c->prob);
            const double estimate =
                d == 1 ? 1.0 / vocabulary(ngram)
                       : nq_ngram_estimate(ngram, path.data() + 1, static_cast<int32_t>(d) - 2, path[d - 1]);
            const double e = std::log10(estimate * node->backoff);
            if (e >= p || threshold > std::fabs(e - p) * static_cast<double>(c->count) / total) {
                wt::remove(node, parent.next);
            }
        }
        --parent.next;
    }
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_ngram_add_singletons(nq_ngram_t *ngram) {
    nq_ngram_node_t *root = ngram->root;
    const int32_t size = nq_lexicon_size(ngram->lexicon);
    for (int32_t w = 0; w < size; ++w) {
        nq_ngram_node_t *child = nullptr;
        const nq_status_t status = wt::insert(root, w, make_node, &child);
        if (status != NQ_STATUS_SUCCESS) return status;
        if (child->prob == 0.0) {
            child->backoff = 1.0;
            child->prob = root->backoff / vocabulary(ngram);
        }
    }
    return NQ_STATUS_SUCCESS;
}

int nq_mgram_is_equivalent(const nq_mgram_t *mgram, const nq_ngram_t *ngram) {
    return nq::ngram::is_equivalent(
        ngram, [mgram](int32_t i) { return nq_mgram_word(mgram, i); },
        [mgram](int32_t i) { return nq_mgram_forward(mgram, i); },
        [mgram](int32_t i) { return nq_mgram_backoff(mgram, i); },
        [mgram](int32_t i, auto f) {
            const int32_t *children = nq_mgram_children(mgram, i);
            for (int32_t k = 0; k < nq_mgram_num_children(mgram, i); ++k) f(children[k]);
        });
}

}  // extern "C"
