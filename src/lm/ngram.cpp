#include "lm/ngram.h"

#include <algorithm>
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

// A context of the back-off estimate with the position its next search
// starts from: the words asked for after one history come in ascending order,
// so each search goes on from where the last one stopped.
struct Context {
    const nq_ngram_node_t *node;
    int32_t from;
};

// The child with `word`, null when there is none or pruning has removed it.
const nq_ngram_node_t *live_child(const nq_ngram_node_t *node, int32_t word) {
    const nq_ngram_node_t *child = wt::child(node, word);
    return child == nullptr || child->pruned ? nullptr : child;
}

// The contexts that back-off goes through after `history`: the node of the
// whole history, then of each shorter suffix down to the root, leaving out
// those the model lacks.
void find_contexts(const nq_ngram_t *ngram, const int32_t *history, int32_t count, std::vector<Context> *contexts) {
    contexts->clear();
    for (int32_t j = 0; j <= count; ++j) {
        const nq_ngram_node_t *node = ngram->root;
        for (int32_t k = j; k < count && node != nullptr; ++k) node = live_child(node, history[k]);
        if (node != nullptr) contexts->push_back({node, 0});
    }
}

// nq_ngram_estimate over contexts found once for its history; `word` is
// greater than the word of the previous call with the same contexts.
double estimate_after(std::vector<Context> *contexts, int32_t word, double vocabulary) {
    double acc = 1.0;
    for (Context &c : *contexts) {
        const wt::Place place = wt::locate(c.node, word, c.from);
        c.from = place.at;
        if (place.found && !c.node->children[place.at]->pruned) return c.node->children[place.at]->prob * acc;
        acc *= c.node->backoff;
    }
    return acc / vocabulary;
}

// Probabilities of h's children and h's back-off weight, h being at depth d.
// For d >= 1, `contexts` are those of h's history shortened by its first
// word, their searches starting at 0. Every depth below d is final.
void estimate_node(const nq_ngram_t *ngram, nq_ngram_node_t *h, int32_t d, std::vector<Context> *contexts) {
    const auto a = static_cast<double>(h->count);
    if (h->num_children == 0) {
        h->backoff = a / a;
        return;
    }
    // The mass the children leave, taken exactly: in doubles, counts beyond
    // 2^53 could leave a negative one. The counts were checked: the
    // children's sum does not pass the history's count.
    int64_t left = h->count;
    for (int32_t k = 0; k < h->num_children; ++k) {
        nq_ngram_node_t *child = h->children[k];
        child->prob = static_cast<double>(child->count) / a;
        left -= child->count;
    }
    // What the shortened history gives the same words; the empty history's
    // estimate is 1 / L.
    double b = 1.0;
    for (int32_t k = 0; k < h->num_children; ++k) {
        b -= d == 0 ? 1.0 / vocabulary(ngram) : estimate_after(contexts, h->children[k]->word, vocabulary(ngram));
    }
    if (!(b > 1e-8)) {
        h->backoff = 0.001;
        return;
    }
    const double r = static_cast<double>(left) / a;
    h->backoff = r == 0.0 ? 0.001 : r / b;
}

// Positions 0 .. n - 1 into `rank`, ordered by their keys of w words each
// (`keys`, word ids below `size`), equal keys in position order: stable
// counting sorts by each word, the last first, or a comparison sort when
// there are fewer positions than ids.
void group(const std::vector<int32_t> &keys, size_t w, uint32_t n, size_t size, std::vector<uint32_t> *rank,
           std::vector<uint32_t> *scratch, std::vector<uint32_t> *bucket) {
    rank->resize(n);
    for (uint32_t i = 0; i < n; ++i) (*rank)[i] = i;
    if (n < size) {
        std::stable_sort(rank->begin(), rank->end(), [&](uint32_t x, uint32_t y) {
            return std::lexicographical_compare(keys.begin() + x * w, keys.begin() + (x + 1) * w, keys.begin() + y * w,
                                                keys.begin() + (y + 1) * w);
        });
        return;
    }
    scratch->resize(n);
    for (size_t j = w; j-- > 0;) {
        bucket->assign(size + 1, 0);
        for (uint32_t i = 0; i < n; ++i) ++(*bucket)[static_cast<size_t>(keys[i * w + j]) + 1];
        for (size_t v = 1; v <= size; ++v) (*bucket)[v] += (*bucket)[v - 1];
        for (uint32_t i : *rank) (*scratch)[(*bucket)[static_cast<size_t>(keys[i * w + j])]++] = i;
        rank->swap(*scratch);
    }
}

// Depth by depth, d = 0 .. order - 1. Estimating a node of depth d reads
// probabilities of depth d at most and back-off weights of shallower nodes,
// and writes none of those: within one depth the order of the nodes does not
// matter. They go grouped by their shortened history, so that its contexts
// are found once per group and their children, searched for every child of
// the group's nodes, stay in cache; a pass in pre-order would fetch them again
// from memory for nearly every node.
bool estimate(nq_ngram_t *ngram) {
    try {
        const int32_t order = ngram->order;
        const auto size = static_cast<size_t>(nq_lexicon_size(ngram->lexicon));
        std::vector<int32_t> path(static_cast<size_t>(order));
        std::vector<nq_ngram_node_t *> nodes;  // the nodes of depth d with children
        std::vector<int32_t> shortened;        // their shortened histories, d - 1 words each
        std::vector<uint32_t> rank;            // positions in `nodes`, grouped
        std::vector<uint32_t> scratch;
        std::vector<uint32_t> bucket;
        std::vector<Context> contexts;
        contexts.reserve(static_cast<size_t>(order) + 1);
        for (int32_t d = 0; d < order; ++d) {
            nodes.clear();
            shortened.clear();
            const bool walked = wt::walk(ngram->root, [&](nq_ngram_node_t *node, int32_t depth) {
                if (depth > 0) path[static_cast<size_t>(depth - 1)] = node->word;
                if (depth < d) return true;
                if (d == 0 || node->num_children == 0) {
                    estimate_node(ngram, node, d, &contexts);
                } else {
                    nodes.push_back(node);
                    shortened.insert(shortened.end(), path.begin() + 1, path.begin() + d);
                }
                return false;
            });
            if (!walked) return false;
            group(shortened, static_cast<size_t>(d > 0 ? d - 1 : 0), static_cast<uint32_t>(nodes.size()), size, &rank,
                  &scratch, &bucket);
            const auto w = static_cast<size_t>(d > 0 ? d - 1 : 0);
            const auto n = static_cast<uint32_t>(nodes.size());
            const int32_t *previous = nullptr;
            for (uint32_t k = 0; k < n; ++k) {
                // The nodes come from all over the tree: their records, then
                // their child arrays, then their children are fetched ahead.
                if (k + 8 < n) __builtin_prefetch(nodes[rank[k + 8]]);
                if (k + 4 < n) __builtin_prefetch(nodes[rank[k + 4]]->children);
                if (k + 2 < n) {
                    const nq_ngram_node_t *next = nodes[rank[k + 2]];
                    for (int32_t c = 0; c < next->num_children && c < 4; ++c) __builtin_prefetch(next->children[c]);
                }
                const int32_t *words = shortened.data() + rank[k] * w;
                if (previous == nullptr || !std::equal(words, words + w, previous)) {
                    find_contexts(ngram, words, static_cast<int32_t>(w), &contexts);
                    previous = words;
                } else {
                    for (Context &c : contexts) c.from = 0;
                }
                estimate_node(ngram, nodes[rank[k]], d, &contexts);
            }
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

namespace {

// Releases the children that pruning removed and closes up the others in
// their order, in one pass.
void close_up(nq_ngram_node_t *node) {
    int32_t kept = 0;
    for (int32_t k = 0; k < node->num_children; ++k) {
        nq_ngram_node_t *child = node->children[k];
        if (child->pruned) {
            wt::release(child);
        } else {
            node->children[kept++] = child;
        }
    }
    wt::truncate(node, kept);
}

}  // namespace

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
    // The contexts of one parent's shortened history, kept while its leaves
    // are tested: removals under that parent reach no shallower node, so
    // they stay valid while the parent's frame is on the stack.
    std::vector<Context> contexts;
    const nq_ngram_node_t *contexts_of = nullptr;
    try {
        // Singletons give a model of order 0 a level of unigrams.
        const size_t levels = static_cast<size_t>(ngram->order > 1 ? ngram->order : 1) + 1;
        stack.reserve(levels);
        path.reserve(levels);
        contexts.reserve(levels);
    } catch (const std::bad_alloc &) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    // A removed leaf stays in its parent's array, marked, until the parent's
    // children are all tested: then the parent closes up once. Taking each
    // out at once would move every child after it, quadratic in a wide node.
    // Searches until then pass over the marked ones.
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
        close_up(top.node);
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
            double estimate = 1.0 / vocabulary(ngram);
            if (d > 1) {
                if (contexts_of != node) {
                    find_contexts(ngram, path.data() + 1, static_cast<int32_t>(d) - 2, &contexts);
                    contexts_of = node;
                }
                // The words come in descending order: every search starts at 0.
                for (Context &x : contexts) x.from = 0;
                estimate = estimate_after(&contexts, path[d - 1], vocabulary(ngram));
            }
            const double e = std::log10(estimate * node->backoff);
            if (e >= p || threshold > std::fabs(e - p) * static_cast<double>(c->count) / total) c->pruned = 1;
        }
        --parent.next;
    }
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_ngram_add_singletons(nq_ngram_t *ngram) {
    nq_ngram_node_t *root = ngram->root;
    const int32_t size = nq_lexicon_size(ngram->lexicon);
    const int32_t old_count = root->num_children;
    nq_ngram_node_t *const *old = root->children;
    // The new unigrams are merged in with the old ones in one pass: an
    // insertion each would shift every unigram above it, quadratic when the
    // unigrams hold the top of a large lexicon. All of them are had before
    // the model changes.
    int64_t missing = 0;
    for (int32_t w = 0, k = 0; w < size; ++w) {
        while (k < old_count && old[k]->word < w) ++k;
        if (k == old_count || old[k]->word != w) ++missing;
    }
    if (missing > 0) {
        if (old_count + missing > INT32_MAX) return NQ_STATUS_OUT_OF_MEMORY;
        const auto count = static_cast<size_t>(old_count + missing);
        nq::Malloced<nq_ngram_node_t *> merged(wt::allocate_children<nq_ngram_node_t>(static_cast<int32_t>(count)));
        if (!merged) return NQ_STATUS_OUT_OF_MEMORY;
        nq_ngram_node_t **out = merged.get();
        size_t at = 0;
        int32_t k = 0;
        for (int32_t w = 0; w < size; ++w) {
            while (k < old_count && old[k]->word < w) out[at++] = old[k++];
            if (k < old_count && old[k]->word == w) {
                out[at++] = old[k++];
                continue;
            }
            nq_ngram_node_t *fresh = make_node(w);
            if (fresh == nullptr) {
                // Release the new nodes made so far: those that are not the
                // old children, which went in in their order.
                for (size_t j = 0, i = 0; j < at; ++j) {
                    if (i < static_cast<size_t>(k) && out[j] == old[i]) {
                        ++i;
                    } else {
                        wt::release(out[j]);
                    }
                }
                return NQ_STATUS_OUT_OF_MEMORY;
            }
            out[at++] = fresh;
        }
        while (k < old_count) out[at++] = old[k++];
        std::free(root->children);
        root->children = merged.release();
        root->num_children = static_cast<int32_t>(count);
    }
    // Every lexicon word now has a unigram; those without a probability get
    // what the root's back-off gives them.
    for (int32_t k = 0; k < root->num_children; ++k) {
        nq_ngram_node_t *child = root->children[k];
        if (child->word < 0 || child->word >= size || child->prob != 0.0) continue;
        child->backoff = 1.0;
        child->prob = root->backoff / vocabulary(ngram);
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
