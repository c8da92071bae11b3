#include "lm/gram.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "lm/block.h"
#include "lm/word_tree.h"
#include "util/bit_field.h"
#include "util/cursor.h"
#include "util/file.h"
#include "util/owned.h"

namespace wt = nq::word_tree;

namespace {

using Gram = nq::Owned<nq_gram_t, nq_gram_delete>;

nq_gram_node_t *make_node(int32_t word) { return wt::make<nq_gram_node_t>(word); }

// Width of the word fields for a lexicon of L words: the fields hold id + 1
// up to L. 0 for an empty lexicon, which no file can describe.
int32_t word_bits_for(int32_t lexicon_size) {
    if (lexicon_size < 1) return 0;
    return static_cast<int32_t>(std::ceil(std::log2(static_cast<double>(lexicon_size) + 1.0)));
}

// Bytes of a set file of n nodes at width w, in 64 bits.
uint64_t file_size(uint64_t n, int32_t w) {
    return 4 + 4 * nq_tree_shape_size_uint32(n) + 4 * nq_bit_field_size_uint32(n, w);
}

using Node = nq_gram_node_t;

// The most children that an insertion moves to keep a node in order; one that
// would move more goes into the runs instead.
constexpr int32_t kFewMoves = 64;

// Position of `word` among the ascending children [lo, hi), -1 when absent.
int32_t search(const Node *node, int32_t lo, int32_t hi, int32_t word) {
    const wt::Place place = wt::locate(node, word, lo, hi);
    return place.found ? place.at : -1;
}

// The same within a run: a word outside the run's ends is ruled out by them,
// so words that come in order, either way, never search a run at all.
int32_t search_run(const Node *node, int32_t lo, int32_t hi, int32_t word) {
    Node *const *children = node->children;
    if (word < children[lo]->word || word > children[hi - 1]->word) return -1;
    return search(node, lo, hi, word);
}

// The child with `word`, null when there is none: a search of the ascending
// part, then of each run after it.
Node *find_child(const Node *node, int32_t word) {
    if (node->pending == 0) return wt::child(node, word);
    int32_t lo = 0;
    int32_t hi = node->num_children - node->pending;
    int32_t at = search(node, lo, hi, word);
    for (auto rest = static_cast<uint32_t>(node->pending); at < 0 && rest != 0;) {
        const uint32_t run = 1u << (31 - __builtin_clz(rest));  // the longest run left
        rest -= run;
        lo = hi;
        hi = lo + static_cast<int32_t>(run);
        at = search_run(node, lo, hi, word);
    }
    return at < 0 ? nullptr : node->children[at];
}

// Room in the set's scratch for `need` entries; false (nothing changed) when
// it cannot be had.
bool reserve_scratch(nq_gram_t *gram, int64_t need) {
    if (need <= gram->scratch_room) return true;
    const int64_t room = std::max(need, 2 * gram->scratch_room);
    auto *grown = static_cast<Node **>(std::realloc(gram->scratch, static_cast<size_t>(room) * sizeof(Node *)));
    if (grown == nullptr) return false;
    gram->scratch = grown;
    gram->scratch_room = room;
    return true;
}

// Merges the adjacent ascending runs [lo, mid) and [mid, hi) of `c` (their
// words distinct) in place, through the set's scratch when it holds the
// shorter one; std::inplace_merge otherwise, which finds its own room or does
// without.
void merge(nq_gram_t *gram, Node **c, int32_t lo, int32_t mid, int32_t hi) {
    if (lo == mid || mid == hi || c[mid - 1]->word < c[mid]->word) return;
    gram->moves += hi - lo;
    Node **scratch = gram->scratch;
    const int64_t room = gram->scratch_room;
    const int32_t left = mid - lo;
    const int32_t right = hi - mid;
    if (left <= right && left <= room) {
        std::copy(c + lo, c + mid, scratch);
        int32_t i = 0;
        int32_t j = mid;
        int32_t o = lo;
        while (i < left && j < hi) c[o++] = c[j]->word < scratch[i]->word ? c[j++] : scratch[i++];
        while (i < left) c[o++] = scratch[i++];
    } else if (right < left && right <= room) {
        std::copy(c + mid, c + hi, scratch);
        int32_t i = mid - 1;
        int32_t j = right - 1;
        int32_t o = hi - 1;
        while (j >= 0 && i >= lo) c[o--] = scratch[j]->word > c[i]->word ? scratch[j--] : c[i--];
        while (j >= 0) c[o--] = scratch[j--];
    } else {
        std::inplace_merge(c + lo, c + mid, c + hi, [](const Node *a, const Node *b) { return a->word < b->word; });
    }
}

// Merges every run of the node into its ascending part: the shortest runs
// first, so that each merge takes a shorter one into a longer one. No merge
// then needs more scratch than the runs hold, which is had first when it
// can be.
void settle(nq_gram_t *gram, Node *node) {
    if (gram->queried == node) gram->queries = 0;
    if (node->pending == 0) return;
    reserve_scratch(gram, node->pending);
    const int32_t n = node->num_children;
    int32_t merged = n;  // [merged, n) is one ascending run
    for (auto rest = static_cast<uint32_t>(node->pending); rest != 0;) {
        const uint32_t run = rest & (~rest + 1);  // the shortest run left, at the end
        rest -= run;
        const int32_t lo = merged - static_cast<int32_t>(run);
        merge(gram, node->children, lo, merged, n);
        merged = lo;
    }
    merge(gram, node->children, 0, merged, n);
    node->pending = 0;
}

// A query by position merges a node's runs into place once the insertions
// and queries since it was last in order number one in this many of its
// children: each such merge, linear in the children, is then paid for by
// them, however insertions and queries alternate.
constexpr int64_t kSettleShare = 16;

// First position in [lo, hi) of the ascending children whose word is above
// `word`, hi when none.
int32_t first_above(const Node *node, int32_t lo, int32_t hi, int64_t word) {
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (node->children[mid]->word <= word) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// The word of rank `index` among the children of a node with runs pending,
// moving none of them. The answer lies in a range of words that halves at
// each step: every part (the ascending part, each run) keeps the window of
// its children inside that range, cut by a binary search, and the rank counts
// within the windows. A step costs a search per part, and the selection ends
// once one part holds every child left: at most 32 steps of at most 32
// searches.
int32_t select_word(const Node *node, int32_t index) {
    constexpr int kParts = 33;  // the ascending part and up to 31 runs
    int32_t lo[kParts];
    int32_t hi[kParts];
    int32_t cut[kParts];
    int parts = 0;
    int32_t end = node->num_children - node->pending;
    if (end > 0) {
        lo[0] = 0;
        hi[0] = end;
        parts = 1;
    }
    for (auto rest = static_cast<uint32_t>(node->pending); rest != 0;) {
        const uint32_t run = 1u << (31 - __builtin_clz(rest));  // the longest run left
        rest -= run;
        lo[parts] = end;
        end += static_cast<int32_t>(run);
        hi[parts] = end;
        ++parts;
    }
    int32_t rank = index;  // below the number of children in the windows
    for (;;) {
        int kept = 0;
        int64_t low = INT64_MAX;
        int64_t high = INT64_MIN;
        for (int j = 0; j < parts; ++j) {
            if (lo[j] == hi[j]) continue;
            low = std::min<int64_t>(low, node->children[lo[j]]->word);
            high = std::max<int64_t>(high, node->children[hi[j] - 1]->word);
            lo[kept] = lo[j];
            hi[kept] = hi[j];
            ++kept;
        }
        parts = kept;
        if (parts == 1) return node->children[lo[0] + rank]->word;
        // Words are distinct across the parts: with two windows left, low is
        // below high, and both halves of the range hold a child.
        const int64_t mid = low + (high - low) / 2;
        int32_t below = 0;
        for (int j = 0; j < parts; ++j) {
            cut[j] = first_above(node, lo[j], hi[j], mid);
            below += cut[j] - lo[j];
        }
        if (rank < below) {
            for (int j = 0; j < parts; ++j) hi[j] = cut[j];
        } else {
            for (int j = 0; j < parts; ++j) lo[j] = cut[j];
            rank -= below;
        }
    }
}

// Finds the child with `word` or adds it: in its place when that moves few
// others, else as a run of one at the end, merging the runs that then have
// equal lengths, and folding the runs into the ascending part once they hold
// as many children. Everything that can fail comes first: on OUT_OF_MEMORY
// the node keeps exactly the children it had.
nq_status_t add_child(nq_gram_t *gram, Node *node, int32_t word, Node **out) {
    if (node->pending == 0) {
        // A node all in order takes a child that moves few others straight
        // into its place (every child of a small node, words that come
        // ascending): it stays in order, and its look-ups one search.
        const wt::Place place = wt::locate(node, word);
        if (place.found) {
            *out = node->children[place.at];
            return NQ_STATUS_SUCCESS;
        }
        if (node->num_children - place.at <= kFewMoves) {
            const nq_status_t status = wt::insert_at(node, place, word, make_node, out);
            if (status == NQ_STATUS_SUCCESS) gram->moves += node->num_children - 1 - place.at;
            return status;
        }
    } else {
        *out = find_child(node, word);
        if (*out != nullptr) return NQ_STATUS_SUCCESS;
    }
    *out = nullptr;
    const int32_t n = node->num_children;
    const auto had = static_cast<uint32_t>(node->pending);
    const uint32_t pending = had + 1;
    const bool fold = static_cast<int64_t>(pending) >= n - static_cast<int64_t>(had);
    // A carry merges halves of the run it makes (its length is the lowest
    // digit of `pending`); a fold merges runs into runs longer than they and
    // then the ascending part, shorter than the runs, into them.
    const int64_t need = fold ? static_cast<int64_t>(pending) : (pending & (~pending + 1)) / 2;
    if (!reserve_scratch(gram, need)) return NQ_STATUS_OUT_OF_MEMORY;
    Node *fresh = make_node(word);
    if (fresh == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    if (!wt::make_room(node)) {
        std::free(fresh);
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    node->children[n] = fresh;
    node->num_children = n + 1;
    node->pending = static_cast<int32_t>(pending);
    const int32_t end = n + 1;
    for (int32_t run = 1; (had & static_cast<uint32_t>(run)) != 0; run *= 2) {
        merge(gram, node->children, end - 2 * run, end - run, end);
    }
    if (fold) settle(gram, node);
    *out = fresh;
    return NQ_STATUS_SUCCESS;
}

// The node of a word path, null when the set lacks it.
const Node *find_path(const nq_gram_t *gram, const int32_t *words, int32_t length) {
    const Node *node = gram->root;
    for (int32_t k = 0; k < length && node != nullptr; ++k) node = find_child(node, words[k]);
    return node;
}

// Puts every node's children in order (queries that walk them in order call
// it first). False when the walk's stack could not grow.
bool settle_all(const nq_gram_t *gram) {
    return wt::walk(gram->root, [gram](const Node *node, int32_t) {
        nq_gram_node_sort(gram, node);
        return true;
    });
}

}  // namespace

extern "C" {

nq_status_t nq_gram_init(int32_t order, const nq_lexicon_t *lexicon, nq_gram_t **gram) {
    *gram = nullptr;
    Gram g(static_cast<nq_gram_t *>(std::calloc(1, sizeof(nq_gram_t))));
    if (!g) return NQ_STATUS_OUT_OF_MEMORY;
    g->order = order;
    g->lexicon = lexicon;
    g->root = make_node(-1);
    if (g->root == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    *gram = g.release();
    return NQ_STATUS_SUCCESS;
}

void nq_gram_delete(nq_gram_t *gram) {
    if (gram == nullptr) return;
    if (gram->root != nullptr) wt::release(gram->root);
    std::free(gram->scratch);
    std::free(gram);
}

void nq_gram_node_sort(const nq_gram_t *gram, const nq_gram_node_t *node) {
    // Only the order of the children changes, never what the set holds.
    settle(const_cast<nq_gram_t *>(gram), const_cast<Node *>(node));
}

int32_t nq_gram_order(const nq_gram_t *gram) { return gram->order; }

const nq_lexicon_t *nq_gram_lexicon(const nq_gram_t *gram) { return gram->lexicon; }

nq_status_t nq_gram_insert(nq_gram_t *gram, const int32_t *words, int32_t length) {
    // Checked first, so that a refused sequence leaves no prefix behind.
    if (length > NQ_LM_MAX_ORDER) return NQ_STATUS_INVALID_ARGUMENT;
    const int32_t size = nq_lexicon_size(gram->lexicon);
    for (int32_t k = 0; k < length; ++k) {
        if (words[k] < 0 || words[k] >= size) return NQ_STATUS_INVALID_ARGUMENT;
    }
    nq_gram_node_t *node = gram->root;
    for (int32_t k = 0; k < length; ++k) {
        const nq_status_t status = add_child(gram, node, words[k], &node);
        if (status != NQ_STATUS_SUCCESS) return status;
    }
    return NQ_STATUS_SUCCESS;
}

void nq_gram_num_grams(const nq_gram_t *gram, int32_t *counts) {
    const int32_t order = gram->order;
    if (order <= 0) return;
    for (int32_t k = 0; k < order; ++k) counts[k] = 0;
    wt::walk(gram->root, [&](const nq_gram_node_t *, int32_t depth) {
        if (depth > 0) ++counts[depth - 1];
        return depth < order;
    });
}

int32_t nq_gram_num_children(const nq_gram_t *gram, const int32_t *words, int32_t length) {
    const nq_gram_node_t *node = find_path(gram, words, length);
    return node == nullptr ? -1 : node->num_children;
}

int32_t nq_gram_child_word_index(const nq_gram_t *gram, const int32_t *words, int32_t length, int32_t index) {
    const nq_gram_node_t *node = find_path(gram, words, length);
    if (node == nullptr || index < 0 || index >= node->num_children) return -1;
    if (node->pending == 0) return node->children[index]->word;
    // Only the order of the children and the records of queries change,
    // never what the set holds.
    auto *g = const_cast<nq_gram_t *>(gram);
    if (g->queried != node) {
        g->queried = node;
        g->queries = 0;
    }
    if (g->queries < INT32_MAX) ++g->queries;
    const int64_t paid = static_cast<int64_t>(node->pending) + g->queries;
    if (paid * kSettleShare >= node->num_children && reserve_scratch(g, node->pending)) {
        settle(g, const_cast<Node *>(node));
        return node->children[index]->word;
    }
    return select_word(node, index);
}

nq_status_t nq_gram_intersect(nq_gram_t *gram, const nq_gram_t *other) {
    gram->queried = nullptr;  // it may be released
    // The walk's stack is had in full before anything is removed, so that a
    // set is either cut whole or left as it was: one frame per level.
    int32_t depth = 0;
    if (!wt::walk(gram->root, [&](const nq_gram_node_t *, int32_t d) {
            if (d > depth) depth = d;
            return true;
        })) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    std::vector<wt::PairFrame<nq_gram_node_t, nq_gram_node_t>> stack;
    try {
        stack.reserve(static_cast<size_t>(depth) + 1);
    } catch (const std::bad_alloc &) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    wt::walk_pairs(
        gram->root, other->root,
        [gram](nq_gram_node_t *node, const nq_gram_node_t *counterpart) {
            // Children without a counterpart go first, in one pass: the ones
            // kept close up in their order and the array shrinks once, where
            // a shift per removal would be quadratic in a wide node.
            settle(gram, node);
            int32_t kept = 0;
            for (int32_t k = 0; k < node->num_children; ++k) {
                nq_gram_node_t *child = node->children[k];
                if (find_child(counterpart, child->word) == nullptr) {
                    wt::release(child);
                } else {
                    node->children[kept++] = child;
                }
            }
            wt::truncate(node, kept);
            return true;
        },
        [](const nq_gram_node_t *counterpart, const nq_gram_node_t *child, int32_t) {
            return find_child(counterpart, child->word);
        },
        stack);
    return NQ_STATUS_SUCCESS;
}

int nq_gram_is_equal(const nq_gram_t *a, const nq_gram_t *b) {
    if (a->order != b->order) return 0;
    if (!settle_all(a) || !settle_all(b)) return 0;
    return wt::same_shape(a->root, b->root, [](const nq_gram_node_t *, const nq_gram_node_t *) { return true; }) == 1;
}

nq_status_t nq_gram_save(const nq_gram_t *gram, const char *path) {
    const int32_t size = nq_lexicon_size(gram->lexicon);
    const int32_t w = word_bits_for(size);
    if (w == 0) return NQ_STATUS_INVALID_ARGUMENT;
    uint64_t n = 0;
    bool readable = true;
    if (!wt::walk(gram->root, [&](const nq_gram_node_t *node, int32_t depth) {
            nq_gram_node_sort(gram, node);  // before its children are walked
            ++n;
            // Fields wider than the lexicon allows would be read back as
            // other words; the reader refuses deeper trees.
            if (depth > 0 && (node->word < 0 || node->word >= size)) readable = false;
            if (depth > NQ_LM_MAX_ORDER) readable = false;
            return true;
        })) {
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    if (!readable) return NQ_STATUS_INVALID_ARGUMENT;
    return wt::save_file(path, gram->root, n, w, {static_cast<uint32_t>(n)}, 0,
                         [](const nq_gram_node_t *, uint64_t, uint32_t *) {});
}

nq_status_t nq_gram_load(const char *path, const nq_lexicon_t *lexicon, nq_gram_t **gram) {
    *gram = nullptr;
    const int32_t size = nq_lexicon_size(lexicon);
    const int32_t w = word_bits_for(size);
    if (w == 0) return NQ_STATUS_INVALID_ARGUMENT;
    int32_t length = 0;
    uint8_t *data = nullptr;
    const nq_status_t loaded = nq_file_load(path, &length, &data);
    if (loaded != NQ_STATUS_SUCCESS) return loaded;
    nq::Malloced<uint8_t> bytes(data);

    nq_cursor_t c = nq_cursor_make(data, static_cast<size_t>(length));
    int32_t n = 0;
    if (!nq_cursor_read_i32(&c, &n) || n < 1) return NQ_STATUS_INVALID_ARGUMENT;
    if (file_size(static_cast<uint64_t>(n), w) > static_cast<uint64_t>(length)) return NQ_STATUS_INVALID_ARGUMENT;
    const uint8_t *shape = nq_cursor_here(&c);
    const uint8_t *fields = shape + 4 * nq_tree_shape_size_uint32(static_cast<uint64_t>(n));

    nq_word_tree_reader_t reader;
    nq_word_tree_reader_init(&reader, shape, fields, w, n);
    nq_gram_node_t *root = nullptr;
    int32_t depth = 0;
    const nq_status_t status = wt::build(
        &reader, NQ_LM_MAX_ORDER, make_node, make_node,
        [size](nq_gram_node_t *, const nq_tree_shape_node_t &at, int32_t word) {
            const bool fits = at.parent < 0 ? word == -1 : word >= 0 && word < size;
            return fits ? NQ_STATUS_SUCCESS : NQ_STATUS_INVALID_ARGUMENT;
        },
        &root, &depth);
    nq_word_tree_reader_delete(&reader);
    if (status != NQ_STATUS_SUCCESS) return status;
    bytes.reset();

    Gram g(static_cast<nq_gram_t *>(std::calloc(1, sizeof(nq_gram_t))));
    if (!g) {
        wt::release(root);
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    g->order = depth;
    g->lexicon = lexicon;
    g->root = root;
    *gram = g.release();
    return NQ_STATUS_SUCCESS;
}

}  // extern "C"
