#include "lm/ngram.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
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
const nq_ngram_node_t *live_child(nq_ngram_t *ngram, const nq_ngram_node_t *node, int32_t word) {
    ++ngram->searches;
    const nq_ngram_node_t *child = wt::child(node, word);
    return child == nullptr || child->pruned ? nullptr : child;
}

// nq_ngram_estimate of `word` through the contexts of its history (the nodes
// of the history and of each shorter suffix that the model holds, longest
// first, the root last): the *count listed at `list`, and after them those
// that more() lists there one at a time, as the words come to need them (it
// returns false when none is left). `word` is greater than the word of the
// previous call with the same contexts. *found receives the child with
// `word` of the first context that has it, null when none does.
template <class More>
double estimate_after(nq_ngram_t *ngram, Context *list, const size_t *count, More more, int32_t word, double vocabulary,
                      const nq_ngram_node_t **found) {
    double acc = 1.0;
    for (size_t i = 0; i < *count || more(); ++i) {
        Context *c = list + i;
        ++ngram->searches;
        const wt::Place place = wt::locate(c->node, word, c->from);
        c->from = place.at;
        if (place.found && !c->node->children[place.at]->pruned) {
            *found = c->node->children[place.at];
            return (*found)->prob * acc;
        }
        acc *= c->node->backoff;
    }
    *found = nullptr;
    return acc / vocabulary;
}

// Probabilities of h's children and h's back-off weight, h being at depth d,
// and the suffix of each child. Every depth below d is final, and h's suffix
// is set: the contexts of h's history shortened by its first word are the
// chain of suffixes from there to the root (the nodes of h's proper suffixes
// that the tree holds, longest first). A child's suffix is then the child
// with its word of the first of those contexts that has one, which is the
// search that its estimate makes anyway, or the root. `contexts` has room
// for the chain, d entries.
void estimate_node(nq_ngram_t *ngram, nq_ngram_node_t *h, int32_t d, std::vector<Context> *contexts) {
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
    if (d == 0) {
        for (int32_t k = 0; k < h->num_children; ++k) {
            b -= 1.0 / vocabulary(ngram);
            h->children[k]->suffix = h;
        }
    } else {
        // Most words are found in the first context: the chain is followed
        // only as far as some word needs, each link a trip to memory.
        Context *list = contexts->data();
        list[0] = {h->suffix, 0};
        size_t listed = 1;
        const auto more = [list, &listed] {
            const nq_ngram_node_t *next = list[listed - 1].node->suffix;
            if (next == nullptr) return false;
            list[listed++] = {next, 0};
            return true;
        };
        for (int32_t k = 0; k < h->num_children; ++k) {
            nq_ngram_node_t *child = h->children[k];
            const nq_ngram_node_t *found = nullptr;
            b -= estimate_after(ngram, list, &listed, more, child->word, vocabulary(ngram), &found);
            child->suffix = found != nullptr ? found : ngram->root;
        }
    }
    if (!(b > 1e-8)) {
        h->backoff = 0.001;
        return;
    }
    const double r = static_cast<double>(left) / a;
    h->backoff = r == 0.0 ? 0.001 : r / b;
}

// Depth by depth, d = 0 .. order - 1, each depth's nodes in pre-order.
// Estimating a node of depth d reads probabilities of depth d at most,
// back-off weights and suffixes of shallower nodes, and writes none of those;
// it sets the suffixes of depth d + 1 that the next depth reads. Finding the
// contexts of a history from the root again would cost d searches for each
// of d contexts: the suffixes make it none, and a child's suffix is the one
// search its estimate makes. The suffixes are cleared afterwards, for pruning
// releases nodes that they name. False when memory cannot be had.
bool estimate(nq_ngram_t *ngram) {
    bool done = false;
    try {
        const int32_t order = ngram->order;
        std::vector<nq_ngram_node_t *> level = {ngram->root};
        std::vector<nq_ngram_node_t *> next;
        std::vector<Context> contexts(static_cast<size_t>(order) + 1);
        for (int32_t d = 0; d < order; ++d) {
            next.clear();
            const size_t n = level.size();
            for (size_t k = 0; k < n; ++k) {
                // The nodes lie all over memory: their records and child
                // arrays are fetched ahead.
                if (k + 4 < n) __builtin_prefetch(level[k + 4]);
                if (k + 2 < n) __builtin_prefetch(level[k + 2]->children);
                nq_ngram_node_t *h = level[k];
                estimate_node(ngram, h, d, &contexts);
                if (d + 1 < order) next.insert(next.end(), h->children, h->children + h->num_children);
            }
            level.swap(next);
        }
        done = true;
    } catch (const std::bad_alloc &) {
    }
    const bool cleared = wt::walk(ngram->root, [](nq_ngram_node_t *node, int32_t) {
        node->suffix = nullptr;
        return true;
    });
    return done && cleared;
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
void close_up(nq_ngram_t *ngram, nq_ngram_node_t *node) {
    int32_t kept = 0;
    for (int32_t k = 0; k < node->num_children; ++k) {
        nq_ngram_node_t *child = node->children[k];
        if (child->pruned) {
            wt::release(child);
        } else {
            if (kept != k) ++ngram->moves;
            node->children[kept++] = child;
        }
    }
    wt::truncate(node, kept);
}

// The contexts of the nodes on pruning's path: those of the node at depth d
// are the nodes of its proper suffixes that the model holds, longest first,
// the root last. A node's are the child with its word of each of its
// parent's that has one, then the root: a search per context, where finding
// each from the root would cost one per word of it. They are listed only as
// far as a test needs (most words are found in the first), each level taking
// from the level above as far as it needs. Listed at any time while the node
// is on the path, they are the same: removals below a node reach no node as
// shallow as its contexts, and release none of their children.
class PathContexts {
  public:
    // Room for a path of `levels` nodes, the root's included.
    explicit PathContexts(size_t levels) : width_(levels), list_(levels * levels), levels_(levels) {}

    // The node at depth d (1 or more) of word `word` joins the path.
    void enter(size_t d, int32_t word) { levels_[d] = {word, 0, 0, false}; }

    // The contexts of depth d listed so far, and how many.
    Context *list(size_t d) { return list_.data() + d * width_; }
    const size_t *listed(size_t d) const { return &levels_[d].size; }

    // Lists the next context of depth d; false when all are listed.
    bool more(nq_ngram_t *ngram, size_t d) {
        Level &level = levels_[d];
        while (!level.done) {
            if (d > 1 && (level.used < levels_[d - 1].size || more(ngram, d - 1))) {
                const nq_ngram_node_t *x = live_child(ngram, list(d - 1)[level.used++].node, level.word);
                if (x != nullptr) {
                    list(d)[level.size++] = {x, 0};
                    return true;
                }
            } else {
                list(d)[level.size++] = {ngram->root, 0};
                level.done = true;
                return true;
            }
        }
        return false;
    }

  private:
    struct Level {
        int32_t word;  // the word of the path's node at this depth
        size_t size;   // contexts listed
        size_t used;   // contexts of the level above taken
        bool done;     // the root listed: all are
    };
    size_t width_;
    std::vector<Context> list_;  // width_ a level
    std::vector<Level> levels_;
};

}  // namespace

nq_status_t nq_ngram_prune(nq_ngram_t *ngram, double threshold) {
    struct Frame {
        nq_ngram_node_t *node;
        int32_t next;  // the child to walk next, from the last to the first
    };
    nq_ngram_node_t *root = ngram->root;
    const auto total = static_cast<double>(root->count);
    // The walk's memory is had in full before anything is removed (a frame
    // and the contexts of a node per level; the order is the deepest level),
    // so that a model is either pruned whole or left as it was. Singletons
    // give a model of order 0 a level of unigrams.
    const size_t levels = static_cast<size_t>(ngram->order > 1 ? ngram->order : 1) + 1;
    std::vector<Frame> stack;
    std::unique_ptr<PathContexts> contexts;
    try {
        stack.reserve(levels);
        contexts = std::make_unique<PathContexts>(levels);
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
            // Only a model deeper than its order (made by hand) would go
            // past the room had above: its deeper levels are not pruned.
            if (d + 1 < levels) {
                contexts->enter(d + 1, c->word);
                stack.push_back({c, c->num_children - 1});
            } else {
                --top.next;
            }
            continue;
        }
        close_up(ngram, top.node);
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
                // The parent's contexts. The words come in descending order:
                // every search starts at 0.
                Context *list = contexts->list(d - 1);
                const size_t *listed = contexts->listed(d - 1);
                for (size_t i = 0; i < *listed; ++i) list[i].from = 0;
                const nq_ngram_node_t *found = nullptr;
                estimate = estimate_after(
                    ngram, list, listed, [&] { return contexts->more(ngram, d - 1); }, c->word, vocabulary(ngram),
                    &found);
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
    // A model of order 0 (counts of the root alone) now holds unigrams: the
    // writers take the order as the depth they write, and the ARPA text of an
    // order left at 0 would list none of what the block holds.
    if (ngram->order < 1 && root->num_children > 0) ngram->order = 1;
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
